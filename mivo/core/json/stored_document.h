// What the library learns of a stored document before its typed reader runs:
// its schema version (so that a document of a newer library is told apart from
// a damaged one) and whether a document name is one the store accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mivo/core/checked.h"

namespace mivo {

// The positive 32-bit `schema_version` of a stored document of at most `limit`
// bytes: "stored document size is invalid", the bounded frame's failures,
// "stored document is not JSON", "stored document schema version is invalid".
Checked<std::uint32_t> stored_document_schema_version(std::string_view bytes, std::size_t limit);

// 1 to 64 bytes: a lower-case letter a-z, then lower-case letters, digits or "_".
bool document_name_valid(std::string_view name);

}  // namespace mivo
