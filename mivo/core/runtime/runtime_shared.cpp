#include "mivo/core/runtime/runtime_shared.h"

namespace mivo {

void RuntimeShared::wake_worker(std::unique_lock<std::mutex>& held) {
  state.wake = true;
  held.unlock();
  wake_condition.notify_all();
}

void RuntimeShared::notify_change(ChangeKind kind) {
  std::lock_guard lock(notifier_lock_);
  if (notifier_) notifier_->notify(kind);
}

void RuntimeShared::clear_change_notifier() {
  std::unique_ptr<ChangeNotifier> removed;
  {
    std::lock_guard lock(notifier_lock_);
    removed = std::move(notifier_);
    removed.reset();
  }
}

}  // namespace mivo
