// A window system's posted-message queue for host tests: workers post, the
// test's main loop waits and drains. Windows are ids; a post to a window the
// test has not opened (or has closed) fails and is counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "platform/window/message_poster.h"

namespace norvale::testing {

struct PostedMessage {
  platform::window::WindowHandle window = 0;
  std::uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

class PostedMessages final : public platform::window::MessagePoster {
 public:
  platform::window::WindowHandle OpenWindow() {
    std::lock_guard lock(mu_);
    live_.insert(++last_);
    return last_;
  }
  void CloseWindow(platform::window::WindowHandle w) {
    std::lock_guard lock(mu_);
    live_.erase(w);
  }

  bool PostMessage(platform::window::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                   std::intptr_t lparam) override {
    std::lock_guard lock(mu_);
    if (!live_.contains(window)) {
      ++refused_;
      return false;
    }
    queue_.push_back({.window = window, .message = message, .wparam = wparam, .lparam = lparam});
    changed_.notify_all();
    return true;
  }

  // Waits (in real time, at most `limit`) until a message is queued, then
  // takes every queued message.
  std::vector<PostedMessage> WaitAndDrain(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return !queue_.empty(); });
    std::vector<PostedMessage> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
  }
  std::vector<PostedMessage> Drain() { return WaitAndDrain(std::chrono::milliseconds(0)); }

  int refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<PostedMessage> queue_;
  std::set<platform::window::WindowHandle> live_;
  platform::window::WindowHandle last_ = 0;
  int refused_ = 0;
};

}  // namespace norvale::testing
