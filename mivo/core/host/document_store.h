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

namespace mivo {

enum class StoreErrorKind : std::uint8_t {
  invalid_name,        // the name breaks `document_name_valid`
  document_too_large,  // above the caller's limit on read, above 4 MiB on write
  io,                  // a file-system call failed; `io_code` says how
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::io;
  // The failed call's error number (ENOENT, EACCES, ...); EINVAL, the kind for
  // invalid input, with `invalid_name`; 0 with `document_too_large`.
  int io_code = 0;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// The largest document a write accepts; one byte more is refused.
inline constexpr std::uint64_t kMaxDocumentBytes = 4'194'304;

// 1 to 64 characters: a lower-case ASCII letter, then lower-case ASCII letters,
// digits or underscores.
constexpr bool document_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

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
