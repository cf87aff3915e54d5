// The one-value exit queue (see exit_queue.h).
#include "internal/vpn/openvpn/exit_queue.h"

namespace norvale::vpn::openvpn {

// The first exit wins and stays until it is taken. An empty Error counts as a value too, which is
// how exit code 0 differs from no exit. Listeners are told after the lock is released, since one
// that calls Ready or Take would otherwise deadlock.
void ExitQueue::Put(const Error& exit) {
  {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = exit;
  }
  listeners_->NotifyAll();
}

std::optional<Error> ExitQueue::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(value_, std::nullopt);
}

bool ExitQueue::Ready() const {
  std::lock_guard lock(mu_);
  return value_.has_value();
}

std::optional<Error> ExitQueue::WaitTake(const Context& ctx, Duration limit) {
  auto [limited, cancel] = WithTimeout(ctx, limit);
  ScopedCancel release(cancel);
  if (WaitAny(limited, {this}) != 0) return std::nullopt;
  return Take();
}

Subscription ExitQueue::Subscribe(std::function<void()> fn) {
  return Subscription(listeners_, listeners_->Add(std::move(fn)));
}

}  // namespace norvale::vpn::openvpn
