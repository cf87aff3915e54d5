// A thread's posted-message queue: any thread posts (a message to a window
// that exists, or a task for the loop's thread) without blocking on the
// loop; the loop's thread takes one entry at a time and runs it with no lock
// held. An eventfd becomes readable whenever something is queued, so the loop
// can wait for posts and for its window system's connection in one poll.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <variant>

#include "platform/pipe/scoped_fd.h"
#include "platform/window/window_system.h"

namespace norvale::platform::window {

class PostedQueue {
 public:
  using Task = std::function<void()>;
  using Entry = std::variant<Message, Task>;

  PostedQueue();
  PostedQueue(const PostedQueue&) = delete;
  PostedQueue& operator=(const PostedQueue&) = delete;

  // Windows that may receive posts.
  void OpenWindow(WindowHandle window);
  void CloseWindow(WindowHandle window);

  // False when the window is not open (any more).
  bool Post(const Message& message);
  // Quit is posted for the loop itself, with no window.
  void PostQuit(int code);
  void PostTask(Task task);

  // The oldest entry; clears the eventfd when the queue runs empty.
  std::optional<Entry> Take();
  // Readable while entries are queued (possibly spuriously once after a take).
  int fd() const { return event_.get(); }

 private:
  void Wake();

  platform::ScopedFd event_;
  std::mutex mu_;
  std::deque<Entry> queue_;
  std::set<WindowHandle> open_;
};

}  // namespace norvale::platform::window
