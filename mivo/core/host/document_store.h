// The library's small persistent documents, reached through the host: read one
// by name with a size limit, write one atomically, delete one. The store keeps
// the bytes opaque; what a document holds belongs to the part that owns it.
// Every object may be called from any thread of the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/host/host_values.h"
#include "mivo/core/json/stored_document.h"  // document_name_valid

namespace mivo {

// The largest document a write accepts; one byte more is refused.
inline constexpr std::uint64_t kMaxDocumentBytes = 4'194'304;

class DocumentStore {
 public:
  virtual ~DocumentStore() = default;
  // 1. The document's bytes, absent when there is no such document.
  virtual Checked<std::optional<Bytes>, StoreError> read(std::string_view name, std::uint64_t max_bytes) const = 0;
  // 2. Replaces the document as a whole; after a failure the previous version stays.
  virtual Checked<void, StoreError> write(std::string_view name, ByteView bytes) const = 0;
  // 3. Removes the document; an absent document is a success.
  virtual Checked<void, StoreError> remove(std::string_view name) const = 0;
};

}  // namespace mivo
