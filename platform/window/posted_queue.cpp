/*
 * Keeps messages and tasks in one locked deque, so they come out in the order they were queued,
 * and pairs it with an eventfd for the waiting loop. Posters add the entry first and signal
 * afterwards; the loop clears the signal only when it finds the deque empty.
 */
#include "platform/window/posted_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace norvale::platform::window {

PostedQueue::PostedQueue() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void PostedQueue::OpenWindow(WindowHandle window) {
  std::lock_guard lock(mu_);
  open_.insert(window);
}

void PostedQueue::CloseWindow(WindowHandle window) {
  std::lock_guard lock(mu_);
  open_.erase(window);
}

bool PostedQueue::Post(const Message& message) {
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insertion, so no message is queued for a window after
    // CloseWindow returns.
    if (!open_.contains(message.window)) return false;
    queue_.emplace_back(message);
  }
  Wake();
  return true;
}

void PostedQueue::PostQuit(int code) {
  {
    std::lock_guard lock(mu_);
    // Window 0 is never looked up in open_, so quitting works with no window open.
    queue_.emplace_back(Message{.window = 0, .message = kWmQuit, .wparam = static_cast<std::uintptr_t>(code)});
  }
  Wake();
}

void PostedQueue::PostTask(Task task) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(task));
  }
  Wake();
}

std::optional<PostedQueue::Entry> PostedQueue::Take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    // The read resets the counter. A post that comes later signals again after its insertion, so
    // its wake-up survives.
    std::uint64_t count = 0;
    // Non-blocking: nothing to read is fine, the queue is simply empty.
    (void)!::read(event_.get(), &count, sizeof count);
    return std::nullopt;
  }
  Entry entry = std::move(queue_.front());
  queue_.pop_front();
  return entry;
}

void PostedQueue::Wake() {
  const std::uint64_t one = 1;
  // Non-blocking: a full counter is already readable.
  (void)!::write(event_.get(), &one, sizeof one);
}

}  // namespace norvale::platform::window
