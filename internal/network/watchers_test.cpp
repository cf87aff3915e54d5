// The connectivity watcher on a fake hint source and the default-route watcher
// on fake route notifications.
#include "internal/network/watchers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "base/log.h"
#include "platform/iphelper/fake_ip_helper.h"

namespace norvale::network {
namespace {

// Exercises both watchers against fakes, without touching the machine's real network state.
// FakeHint plays the connectivity source: Set changes the level and fires the stored notification,
// which makes the watcher's thread call ReadLevel, and its callback then lands in Seen. Because
// that happens on another thread, the connectivity tests wait on counts instead of sleeping. The
// route tests deliver changes through FakeIpHelper and check the counter and the callbacks
// straight after each delivery.
class FakeHint final : public iphelper::ConnectivityHintSource {
 public:
  Result<std::uint32_t> ReadLevel() override {
    std::lock_guard lock(mu_);
    // Counted even when the reading is about to fail, so WaitReads can also wait for a failed one.
    ++reads;
    read_cv_.notify_all();
    if (fail_next) {
      // Cleared under the same lock as the count, so a test that has seen the read also knows the
      // failure is used up.
      fail_next = false;
      return Error::New("hint unavailable");
    }
    return level;
  }
  Result<std::unique_ptr<iphelper::Registration>> NotifyChange(std::function<void()> changed) override {
    if (notify_err) return notify_err;
    std::lock_guard lock(mu_);
    changed_ = std::move(changed);
    // The returned handle stands for the subscription: destroying it clears `changed_`, and later
    // Set calls notify nobody.
    return std::unique_ptr<iphelper::Registration>(std::make_unique<Reg>(this));
  }
  // Waits until the level was read `n` times (the guard only stops a hang).
  void WaitReads(int n) {
    std::unique_lock lock(mu_);
    read_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return reads >= n; });
  }
  void Set(std::uint32_t l) {
    std::function<void()> c;
    {
      std::lock_guard lock(mu_);
      level = l;
      c = changed_;
    }
    // Called on a copy after the lock is released, because the notification runs watcher code and
    // ReadLevel and the handle's destructor take the same mutex.
    if (c) c();
  }

  std::mutex mu_;
  std::uint32_t level = iphelper::kConnectivityInternet;
  bool fail_next = false;
  int reads = 0;
  Error notify_err;
  std::condition_variable read_cv_;

 private:
  struct Reg final : iphelper::Registration {
    explicit Reg(FakeHint* h) : h_(h) {}
    ~Reg() override {
      std::lock_guard lock(h_->mu_);
      h_->changed_ = nullptr;
    }
    FakeHint* h_;
  };
  std::function<void()> changed_;
};

// Callbacks as they arrive; waits for a count (the guard only stops a hang).
class Seen {
 public:
  void Add(Connectivity c) {
    std::lock_guard lock(mu_);
    names_.push_back(c.String());
    cv_.notify_all();
  }
  // Returns everything received so far, not just `n` names, so an unexpected extra report shows up
  // in the comparison. After a time-out it returns what there is and the comparison fails.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return names_.size() >= n; });
    return names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

TEST(Connectivity, Names) {
  struct Case {
    std::uint32_t level;
    std::string want;
    bool internet;
  };
  // Only level 3 counts as internet. Numbers without a name are printed as "level-N", and the
  // largest 32-bit value checks that the number is treated as unsigned.
  for (const auto& c : {Case{0, "unknown", false}, Case{1, "none", false}, Case{2, "local", false},
                        Case{3, "internet", true}, Case{4, "constrained", false}, Case{5, "hidden", false},
                        Case{7, "level-7", false}, Case{4294967295u, "level-4294967295", false}}) {
    EXPECT_EQ(Connectivity(c.level).String(), c.want);
    EXPECT_EQ(Connectivity(c.level).Internet(), c.internet) << c.level;
  }
}

TEST(WatchConnectivity, ReportsFirstReadingThenOnlyChanges) {
  FakeHint hint;
  Seen seen;
  auto stop = WatchConnectivity([&](Connectivity c) { seen.Add(c); }, hint);
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(seen.WaitFor(1), std::vector<std::string>{"internet"});
  // These notifications may merge into fewer readings, but none may be reported: a repeated
  // "internet" would appear ahead of "local" in the next check.
  for (int i = 0; i < 3; ++i) hint.Set(iphelper::kConnectivityInternet);
  hint.Set(iphelper::kConnectivityLocal);
  EXPECT_EQ(seen.WaitFor(2), (std::vector<std::string>{"internet", "local"}));
  // Going back to an earlier level is a change too, since only the last reported level is
  // compared.
  hint.Set(iphelper::kConnectivityInternet);
  EXPECT_EQ(seen.WaitFor(3), (std::vector<std::string>{"internet", "local", "internet"}));
  (*stop)();
}

TEST(WatchConnectivity, FailedFirstReadingReportsWithTheNext) {
  FakeHint hint;
  hint.fail_next = true;
  hint.level = iphelper::kConnectivityLocal;
  Seen seen;
  auto stop = WatchConnectivity([&](Connectivity c) { seen.Add(c); }, hint);
  ASSERT_TRUE(stop.ok());
  // Without this wait, Set could fire before the first reading, merge with the wake already
  // pending and leave the test with a single, failed reading.
  hint.WaitReads(1);
  hint.Set(iphelper::kConnectivityLocal);
  EXPECT_EQ(seen.WaitFor(1), std::vector<std::string>{"local"});
  (*stop)();
  std::lock_guard lock(hint.mu_);
  // One failed reading at the start and one good reading after Set.
  EXPECT_EQ(hint.reads, 2);
}

TEST(WatchConnectivity, NothingAfterStop) {
  FakeHint hint;
  Seen seen;
  // Atomic because the callback raises it on the watcher's thread while the test reads it here. It
  // goes up before seen.Add, so once WaitFor(1) has seen the name the count is already 1.
  std::atomic<int> calls{0};
  auto stop = WatchConnectivity([&](Connectivity c) { ++calls, seen.Add(c); }, hint);
  ASSERT_TRUE(stop.ok());
  seen.WaitFor(1);
  (*stop)();
  // Stop has dropped the handle, so this changes the level without notifying anyone.
  hint.Set(iphelper::kConnectivityNone);
  // Ids count up from 1 within the process, so this small range is meant to take in the id of the
  // watcher just stopped, along with ids never given out.
  for (std::uintptr_t id = 0; id < 64; ++id) onHintChange(id);  // stale ids are harmless
  (*stop)();  // a second stop is harmless too
  EXPECT_EQ(calls, 1);
}

TEST(WatchConnectivity, UnavailableSourceIsLogged) {
  FakeHint hint;
  hint.notify_err = Error::New("netlink unavailable");
  auto stop = WatchConnectivity([](Connectivity) {}, hint);
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().text(), "netlink unavailable");

  std::vector<std::string> lines;
  SetLogOutput([&](std::string_view l) { lines.emplace_back(l); }, LogZone::kUtc);
  // `notify_err` is still set, so this start fails as well, and the failure should turn into a log
  // line and a stop that can be called.
  StopFunc noop = StartConnectivityWatcher([](Connectivity) {}, hint);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and the sink
  // refers to the local `lines`.
  ResetLogOutput();
  noop();
  ASSERT_EQ(lines.size(), 1u);
  // Only the end is compared, so whatever the logger puts before the message does not matter.
  EXPECT_TRUE(lines[0].ends_with("watch connectivity: netlink unavailable\n")) << lines[0];
}

TEST(WatchDefaultRoutes, OnlyNewIPv4DefaultsOfOtherAdapters) {
  using iphelper::Family;
  using iphelper::RouteChange;
  using iphelper::RouteChangeKind;
  iphelper::FakeIpHelper ip;
  // The last name differs in case from the product's own spelling, so its row below shows that
  // product names are matched without regard to case.
  ip.adapters = {{.luid = 10, .index = 1, .friendly_name = "Wi-Fi"},
                 {.luid = 20, .index = 2, .friendly_name = "Norvale OpenVPN"},
                 {.luid = 30, .index = 3, .friendly_name = "norvale masque"}};
  auto route = [](iphelper::Luid luid, std::uint8_t prefix, Family f = Family::kIPv4) {
    return iphelper::RouteRow{.luid = luid, .family = f, .prefix_length = prefix};
  };
  struct Case {
    std::string name;
    RouteChange change;
    // Cases that leave this out get 0, meaning that the change must be ignored.
    int want;  // generation rise and callbacks
  };
  const std::vector<Case> cases = {
      {.name = "IPv4 default on Wi-Fi", .change = {.kind = RouteChangeKind::kAdd, .row = route(10, 0)}, .want = 1},
      {.name = "default on Norvale OpenVPN", .change = {.kind = RouteChangeKind::kAdd, .row = route(20, 0)}},
      {.name = "default on lower-case product name", .change = {.kind = RouteChangeKind::kAdd, .row = route(30, 0)}},
      {.name = "IPv6 default", .change = {.kind = RouteChangeKind::kAdd, .row = route(10, 0, Family::kIPv6)}},
      {.name = "host route", .change = {.kind = RouteChangeKind::kAdd, .row = route(10, 32)}},
      {.name = "deleted default", .change = {.kind = RouteChangeKind::kDelete, .row = route(10, 0)}},
      {.name = "changed default", .change = {.kind = RouteChangeKind::kChange, .row = route(10, 0)}},
      {.name = "interface unreadable", .change = {.kind = RouteChangeKind::kAdd, .row = route(99, 0)}},
      {.name = "add without a row", .change = {.kind = RouteChangeKind::kAdd}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at 5 tells a rise by one, to 6, from a counter that was set to a fixed value.
    std::atomic<std::uint64_t> generation{5};
    int calls = 0;
    std::uint64_t seen_generation = 0;
    auto stop = WatchDefaultRoutes(
        [&] {
          ++calls;
          seen_generation = generation.load();
        },
        ip, generation);
    ASSERT_TRUE(stop.ok());
    // The plain int counters and the checks that follow rely on the handler having finished when
    // Deliver returns.
    ip.Deliver(c.change);
    EXPECT_EQ(generation.load(), 5u + c.want);
    EXPECT_EQ(calls, c.want);
    if (c.want) {
      EXPECT_EQ(seen_generation, 6u);  // raised before the callback
    }
    (*stop)();
    // The same change once more after stop: the Wi-Fi case must stay at one callback rather than
    // reach two.
    ip.Deliver(c.change);
    EXPECT_EQ(calls, c.want);
  }
}

TEST(WatchDefaultRoutes, LostNotificationsRaiseTheGenerationOnly) {
  iphelper::FakeIpHelper ip;
  std::atomic<std::uint64_t> generation{0};
  int calls = 0;
  auto stop = WatchDefaultRoutes([&] { ++calls; }, ip, generation);
  ASSERT_TRUE(stop.ok());
  // A lost notification carries no row, so there is no adapter to check; the counter still goes
  // from 0 to 1 in case a default route was missed.
  ip.Deliver({.kind = iphelper::RouteChangeKind::kLost});
  EXPECT_EQ(generation.load(), 1u);
  EXPECT_EQ(calls, 0);
  (*stop)();

  ip.notify_err = Error::New("no netlink");
  // A failed subscription comes back with its error text unchanged and yields no stop function.
  EXPECT_EQ(WatchDefaultRoutes([] {}, ip, generation).error().text(), "no netlink");
}

}  // namespace
}  // namespace norvale::network
