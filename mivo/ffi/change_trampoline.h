// The runtime's change notifier over the host's onChange callback: each change
// kind becomes one call, made with the calling thread's reentrancy flag set.
#pragma once

#include "mivo/core/runtime/change_notifier.h"
#include "mivo_v1.h"

namespace mivo::ffi {

class HostChangeTrampoline final : public ChangeNotifier {
 public:
  HostChangeTrampoline(mivo_on_change on_change, void* user_data) : on_change_(on_change), user_data_(user_data) {}
  void notify(ChangeKind kind) override;

 private:
  mivo_on_change on_change_;
  void* user_data_;
};

}  // namespace mivo::ffi
