/*
 * Keeps documents in a map behind one mutex, which also guards the waiting failures and the
 * counters. read, write and remove go through the same order: lock, spend a waiting failure, check
 * the name, then act on the map. The counters go up only at the end of that path, so a call that
 * failed is not counted.
 */
#include "mivo/core/config/testing/memory_store.h"

namespace mivo::testing {

Checked<std::optional<Bytes>, StoreError> ConfigMemoryStore::read(std::string_view name,
                                                                     std::uint64_t max_bytes) const {
  std::lock_guard l(lock_);
  // The exchange empties the slot as it takes the error, so one injection fails one call, even a
  // call whose name is invalid.
  if (read_failure_) return *std::exchange(read_failure_, std::nullopt);
  if (!document_name_valid(name)) return StoreError{StoreErrorKind::invalid_name, 22};
  const auto it = docs_.find(name);
  // A missing document is a success without a value, not an error.
  if (it == docs_.end()) return std::optional<Bytes>();
  if (it->second.size() > max_bytes) return StoreError{StoreErrorKind::document_too_large, 0};
  return std::optional<Bytes>(Bytes(it->second.begin(), it->second.end()));
}

Checked<void, StoreError> ConfigMemoryStore::write(std::string_view name, ByteView bytes) const {
  std::lock_guard l(lock_);
  if (write_failure_) return *std::exchange(write_failure_, std::nullopt);
  if (!document_name_valid(name)) return StoreError{StoreErrorKind::invalid_name, 22};
  docs_[std::string(name)] = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  ++writes_;
  return {};
}

Checked<void, StoreError> ConfigMemoryStore::remove(std::string_view name) const {
  std::lock_guard l(lock_);
  if (remove_failure_) return *std::exchange(remove_failure_, std::nullopt);
  if (!document_name_valid(name)) return StoreError{StoreErrorKind::invalid_name, 22};
  // Removing a missing document succeeds and still counts.
  if (const auto it = docs_.find(name); it != docs_.end()) docs_.erase(it);
  ++removes_;
  return {};
}

std::optional<std::string> ConfigMemoryStore::get(std::string_view name) const {
  std::lock_guard l(lock_);
  const auto it = docs_.find(name);
  if (it == docs_.end()) return std::nullopt;
  return it->second;
}

void ConfigMemoryStore::put(std::string_view name, std::string_view bytes) {
  std::lock_guard l(lock_);
  docs_[std::string(name)] = std::string(bytes);
}

}  // namespace mivo::testing
