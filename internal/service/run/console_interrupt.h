// A context that ends when the console sends an interrupt (Ctrl+C): the
// foreground service and "--ensure-running" stop on it. SIGINT is blocked in
// every thread started after it and taken by one watcher thread.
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
