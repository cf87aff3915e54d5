// The queue that carries the OpenVPN program's end from its watcher to the
// attempt. It holds one value, the wait's result (empty for exit code 0); the
// dialogue and the stop each take it and put it back, so whoever looks last
// still finds the program ended at once.
#pragma once

#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace norvale::vpn::openvpn {

class ExitQueue final : public Waitable {
 public:
  ExitQueue() : listeners_(std::make_shared<ListenerList>()) {}

  // Stores the value; a second one while one is held is dropped.
  void Put(const Error& exit);
  // Takes the value, if there is one.
  std::optional<Error> Take();
  bool Ready() const;
  // Waits up to `limit` (on the context's clock) or until `ctx` ends, and
  // takes the value.
  std::optional<Error> WaitTake(const Context& ctx, Duration limit);

  bool TryConsume() override { return Ready(); }
  Subscription Subscribe(std::function<void()> fn) override;

 private:
  mutable std::mutex mu_;
  std::optional<Error> value_;
  std::shared_ptr<ListenerList> listeners_;
};

}  // namespace norvale::vpn::openvpn
