// The schema version of a stored cache document: the probe that tells a cache
// of a newer library from a damaged one, with the cache's size limit. Kept
// apart from the cache code, which sees the store only through its interface.
#pragma once

#include <cstdint>
#include <string_view>

#include "mivo/core/checked.h"

namespace mivo {

// stored_document_schema_version with the cache's limit of 98,304 bytes.
Checked<std::uint32_t> config_cache_schema_version(std::string_view bytes);

}  // namespace mivo
