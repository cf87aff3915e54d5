/*
 * Checks the queue's promises to a window loop: posts reach open windows only, entries keep their
 * order, and the descriptor's readiness can be trusted for waiting. The last test puts several
 * posting threads against one polling consumer.
 */
#include "platform/window/posted_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

namespace norvale::platform::window {
namespace {

// A zero time-out makes this a look at the present state, without waiting.
bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(PostedQueueTest, PostsOnlyToOpenWindowsAndWakesTheLoop) {
  PostedQueue queue;
  EXPECT_FALSE(queue.Post({.window = 7, .message = 0x8075}));
  // A refused post must not signal the loop either.
  EXPECT_FALSE(Readable(queue.fd()));
  queue.OpenWindow(7);
  EXPECT_TRUE(queue.Post({.window = 7, .message = 0x8075, .wparam = 1}));
  EXPECT_TRUE(Readable(queue.fd()));
  // Closing refuses new posts but leaves queued ones in place: the message with wparam 1 is still
  // taken below.
  queue.CloseWindow(7);
  EXPECT_FALSE(queue.Post({.window = 7, .message = 0x8075}));

  auto first = queue.Take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<Message>(*first).wparam, 1u);
  // This empty take is what clears the descriptor; taking the last entry alone leaves it readable.
  EXPECT_FALSE(queue.Take().has_value());
  EXPECT_FALSE(Readable(queue.fd()));  // drained: the loop may wait again
}

TEST(PostedQueueTest, ATaskMayPostWhileTheLoopRunsIt) {
  PostedQueue queue;
  queue.OpenWindow(1);
  int ran = 0;
  queue.PostTask([&] {
    ++ran;
    EXPECT_TRUE(queue.Post({.window = 1, .message = 0x8000}));  // no lock held while a task runs
  });
  // Queued before the task runs, so quit comes out ahead of the message that the task posts. Quit
  // has no priority; it simply waits its turn.
  queue.PostQuit(3);
  auto task = queue.Take();
  ASSERT_TRUE(task && std::holds_alternative<PostedQueue::Task>(*task));
  std::get<PostedQueue::Task>(*task)();
  EXPECT_EQ(ran, 1);
  auto quit = queue.Take();
  ASSERT_TRUE(quit.has_value());
  EXPECT_EQ(std::get<Message>(*quit).message, kWmQuit);
  EXPECT_EQ(std::get<Message>(*quit).wparam, 3u);
  auto posted = queue.Take();
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(std::get<Message>(*posted).message, 0x8000u);
}

// Many posters and one loop that waits in poll: every post arrives, in each
// poster's order, and no wake-up is lost.
TEST(PostedQueueTest, ConcurrentPostersLoseNothing) {
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  PostedQueue queue;
  queue.OpenWindow(5);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&queue, p] {
      for (int i = 0; i < kEach; ++i) {
        // The poster's number travels in wparam and its running count in lparam, which lets the
        // consumer check each poster's order separately.
        ASSERT_TRUE(queue.Post({.window = 5, .message = 0x8000, .wparam = static_cast<std::uintptr_t>(p), .lparam = i}));
      }
    });
  }
  // Starts at -1 so that each poster's first count, 0, already passes as greater.
  std::vector<std::intptr_t> last(kPosters, -1);
  int received = 0;
  while (received < kPosters * kEach) {
    auto entry = queue.Take();
    // Waits only after an empty take, as a real loop would. An early wake-up is harmless: the loop
    // just takes again. Ten seconds of silence with entries still due counts as a lost one.
    if (!entry) {
      pollfd fd{.fd = queue.fd(), .events = POLLIN, .revents = 0};
      ASSERT_EQ(::poll(&fd, 1, 10000), 1) << "a wake-up was lost after " << received;
      continue;
    }
    const auto& m = std::get<Message>(*entry);
    EXPECT_GT(m.lparam, last[m.wparam]);
    last[m.wparam] = m.lparam;
    ++received;
  }
  for (auto& t : posters) t.join();
  EXPECT_FALSE(queue.Take().has_value());
}

}  // namespace
}  // namespace norvale::platform::window
