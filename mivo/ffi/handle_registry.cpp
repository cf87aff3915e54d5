/*
 * Issues handles and resolves them under one mutex. A handle missing from the map is judged
 * against the counter, which tells a finished runtime from a number never issued.
 */
#include "mivo/ffi/handle_registry.h"

#include "mivo_v1.h"

namespace mivo::ffi {

HandleRegistry& HandleRegistry::instance() {
  static HandleRegistry* registry = new HandleRegistry;  // never destroyed
  return *registry;
}

std::uint64_t HandleRegistry::register_runtime(HandleEntry entry) {
  std::lock_guard lock(lock_);
  const std::uint64_t handle = next_handle_++;
  entries_.emplace(handle, std::move(entry));
  return handle;
}

std::int32_t HandleRegistry::missing_status(std::uint64_t handle) const {
  // With next_handle_ at 4, handles 1 to 3 were issued, so a missing 2 is shut down, while 0 and 4
  // are invalid. Callers hold lock_.
  return handle > 0 && handle < next_handle_ ? MIVO_SHUTDOWN : MIVO_INVALID_ARGUMENT;
}

HandleLookup HandleRegistry::lookup(std::uint64_t handle) {
  std::lock_guard lock(lock_);
  auto found = entries_.find(handle);
  if (found == entries_.end()) return {missing_status(handle), {}};
  return {0, found->second};
}

HandleLookup HandleRegistry::unregister(std::uint64_t handle) {
  HandleLookup out;
  {
    std::lock_guard lock(lock_);
    auto found = entries_.find(handle);
    if (found == entries_.end()) return {missing_status(handle), {}};
    out.entry = std::move(found->second);
    entries_.erase(found);
  }
  return out;
}

}  // namespace mivo::ffi
