// A context that ends when the console asks the program to stop: the
// foreground service and "--ensure-running" stop on it. Ctrl+C (SIGINT), a
// kill or a container stop (SIGTERM) and a closed terminal (SIGHUP) are the
// same request; they are blocked in every thread started after it and taken
// by one watcher thread, so each goes through the caller's stop order.
#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"

namespace norvale::service {

class ConsoleInterrupt {
 public:
  ConsoleInterrupt();
  ~ConsoleInterrupt();
  ConsoleInterrupt(const ConsoleInterrupt&) = delete;
  ConsoleInterrupt& operator=(const ConsoleInterrupt&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace norvale::service
