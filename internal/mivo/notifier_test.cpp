#include "internal/mivo/notifier.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::mivo {
namespace {

// What the change function saw; owned jointly by the test and the function,
// since the notifier's thread may outlive the test's view of it.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint32_t> kinds;
  bool gate_open = true;
  int blocked = 0;

  void Record(std::uint32_t kind) {
    std::unique_lock lock(mu);
    kinds.push_back(kind);
    ++blocked;
    cv.notify_all();
    cv.wait(lock, [&] { return gate_open; });
    --blocked;
  }
  void WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return kinds.size() >= n; });
  }
  void SetGate(bool open) {
    std::lock_guard lock(mu);
    gate_open = open;
    cv.notify_all();
  }
};

void* Id(const Notifier& n) { return reinterpret_cast<void*>(n.id()); }

void WaitForThreads(int n) {
  while (Notifier::LiveThreads() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(NotifierTest, CoalescesAscendingAndIgnoresStrangers) {
  const int before = Notifier::LiveThreads();
  auto seen = std::make_shared<Seen>();
  auto n = Notifier::Start([seen](std::uint32_t k) { seen->Record(k); });
  ASSERT_TRUE(n.ok());
  seen->SetGate(false);
  EXPECT_EQ(norvale_mivo_change_callback(Id(**n), 2), 0);
  seen->WaitFor(1);  // the thread is now held inside the change function

  // While it is held: many callbacks return at once, and repeated kinds merge.
  for (int i = 0; i < 100000; ++i) EXPECT_EQ(norvale_mivo_change_callback(Id(**n), i % 2 ? 5 : 1), 0);
  EXPECT_EQ(norvale_mivo_change_callback(Id(**n), 0), 0);
  EXPECT_EQ(norvale_mivo_change_callback(Id(**n), 64), 0);
  EXPECT_EQ(norvale_mivo_change_callback(reinterpret_cast<void*>((*n)->id() + 1000), 3), 0);
  seen->SetGate(true);
  seen->WaitFor(3);
  (*n)->Close();
  WaitForThreads(before);
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->kinds, (std::vector<std::uint32_t>{2, 1, 5}));
}

TEST(NotifierTest, CloseDuringDeliveryStopsLaterKinds) {
  const int before = Notifier::LiveThreads();
  auto seen = std::make_shared<Seen>();
  auto n = Notifier::Start([seen](std::uint32_t k) { seen->Record(k); });
  ASSERT_TRUE(n.ok());
  seen->SetGate(false);
  norvale_mivo_change_callback(Id(**n), 1);
  seen->WaitFor(1);
  norvale_mivo_change_callback(Id(**n), 4);
  norvale_mivo_change_callback(Id(**n), 5);

  (*n)->Close();  // returns while the delivery of kind 1 is still held
  (*n)->Close();
  norvale_mivo_change_callback(Id(**n), 2);  // ignored: no longer registered
  seen->SetGate(true);
  WaitForThreads(before);
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->kinds, (std::vector<std::uint32_t>{1}));
}

TEST(NotifierTest, ThreadOutlivesTheTestsReference) {
  const int before = Notifier::LiveThreads();
  auto seen = std::make_shared<Seen>();
  std::uintptr_t id = 0;
  {
    auto n = Notifier::Start([seen](std::uint32_t k) { seen->Record(k); });
    ASSERT_TRUE(n.ok());
    id = (*n)->id();
    seen->SetGate(false);
    norvale_mivo_change_callback(reinterpret_cast<void*>(id), 3);
    seen->WaitFor(1);
    (*n)->Close();
  }  // the last outside reference is gone while the thread is still delivering
  norvale_mivo_change_callback(reinterpret_cast<void*>(id), 3);
  seen->SetGate(true);
  WaitForThreads(before);
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->kinds, (std::vector<std::uint32_t>{3}));
}

}  // namespace
}  // namespace norvale::mivo
