/*
 * Hands the change kind to the host's callback as a 32-bit number and drops the status.
 */
#include "mivo/ffi/change_trampoline.h"

#include "mivo/ffi/reentrancy_guard.h"

namespace mivo::ffi {

void HostChangeTrampoline::notify(ChangeKind kind) {
  (void)call_host([&] { return on_change_(user_data_, static_cast<std::uint32_t>(kind)); });
}

}  // namespace mivo::ffi
