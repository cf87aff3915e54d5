// The process-wide table from Library handles to started runtimes. Handles
// count from 1 and are never reused; an entry also holds the flag that cuts
// the runtime's host transport off at shutdown. The table is never destroyed,
// so a worker let go by a timed-out shutdown can outlive static destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "mivo/core/runtime/runtime.h"

namespace mivo::ffi {

using TransportClosedFlag = std::shared_ptr<std::atomic<bool>>;

struct HandleEntry {
  std::shared_ptr<Runtime> runtime;
  TransportClosedFlag transport_closed;  // null without a host transport
};

// What a lookup or unregister finds: the entry, or status 7 (issued and shut
// down) or 1 (never issued).
struct HandleLookup {
  std::int32_t status = 0;
  HandleEntry entry;
};

class HandleRegistry {
 public:
  static HandleRegistry& instance();

  std::uint64_t register_runtime(HandleEntry entry);
  HandleLookup lookup(std::uint64_t handle);
  HandleLookup unregister(std::uint64_t handle);

 private:
  std::int32_t missing_status(std::uint64_t handle) const;

  std::mutex lock_;
  std::uint64_t next_handle_ = 1;
  std::map<std::uint64_t, HandleEntry> entries_;
};

}  // namespace mivo::ffi
