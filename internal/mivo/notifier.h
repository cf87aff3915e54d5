// Turns the library's change callback into calls of the service's function on
// a thread of the notifier's own. The callback only sets a bit and wakes that
// thread, so it never blocks the library and never calls back into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"

namespace norvale::mivo {

class Notifier {
 public:
  // Registers a notifier under the next process-wide number and starts its
  // thread. on_change receives kinds 1..63, ascending, one at a time.
  static Result<std::shared_ptr<Notifier>> Start(std::function<void(std::uint32_t)> on_change);

  // The number the library hands back to the change callback.
  std::uintptr_t id() const { return id_; }

  // Leaves the registry and stops the thread without waiting for it: a
  // delivery already begun completes, none begins afterwards. Once only.
  void Close();

  // Threads of notifiers that have not ended yet (for tests).
  static int LiveThreads();

  explicit Notifier(std::uintptr_t id, std::function<void(std::uint32_t)> on_change)
      : id_(id), on_change_(std::move(on_change)) {}

 private:
  friend std::int32_t ChangeCallbackImpl(void*, std::uint32_t);
  void Run();
  void Wake();

  const std::uintptr_t id_;
  const std::function<void(std::uint32_t)> on_change_;
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<bool> wake_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace norvale::mivo

extern "C" {
// The change callback for cOptions.onChange: userData is a notifier's number.
std::int32_t norvale_mivo_change_callback(void* user_data, std::uint32_t kind);
}
