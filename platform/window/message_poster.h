// Posting a message to a window from any thread: the one window-system call
// that worker threads make. Windows are named by ids, never by pointers, so a
// post to a window that is gone fails harmlessly instead of touching freed
// memory.
#pragma once

#include <cstdint>

namespace norvale::platform::window {

// A window's id; 0 names no window.
using WindowHandle = std::uint64_t;

class MessagePoster {
 public:
  virtual ~MessagePoster() = default;
  // Queues `message` for the thread that runs `window`'s loop. Never blocks;
  // false when the window does not exist (any more).
  virtual bool PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                           std::intptr_t lparam) = 0;
};

}  // namespace norvale::platform::window
