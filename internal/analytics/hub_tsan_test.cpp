// Producers against a held worker: every call returns without waiting for it,
// while Close races with them.
#include <atomic>
#include <future>
#include <thread>

#include "base/format.h"

#include <gtest/gtest.h>

#include "internal/analytics/hub.h"

namespace norvale::analytics {

// Gives the tests a way into the hub's private queue and loaded flag. Of downcasts without a
// check, so it may only be handed a component that New made.
class HubTestPeer {
 public:
  static Hub& Of(const std::shared_ptr<Component>& c) { return static_cast<Hub&>(*c); }
  static bool Put(const std::shared_ptr<Component>& c, JobQueue::Job job) { return Of(c).work_.Put(std::move(job)); }
  // Takes the hub's own mu_, so that the check is not itself a race with the worker.
  static bool Loaded(const std::shared_ptr<Component>& c) {
    std::lock_guard lock(Of(c).mu_);
    return Of(c).loaded_;
  }
};

namespace {

// A measurement client that succeeds at once in every call, so no delay in these tests can come
// from it.
struct NoSDK final : SDK {
  Error Background() override { return {}; }
  Error ClearUserProperty(std::string_view) override { return {}; }
  Error Close(const Context&) override { return {}; }
  WallTime FirstOpen() override { return {}; }
  Error Flush(const Context&) override { return {}; }
  Error Foreground() override { return {}; }
  Error LogEvent(std::string_view, const Params&) override { return {}; }
  void NewScreen() override {}
  Error SetUserProperty(std::string_view, std::string_view) override { return {}; }
};

// Sixteen threads call the hub while its worker sits in a blocked job and another thread is in
// Close. If a call waited for the worker, the joins below would hang, because the gate opens only
// after them.
TEST(HubRaces, ProducersNeverWaitForAHeldWorkerWhileCloseRaces) {
  FakeClock base;
  FakeHubClock clock(base);
  Config c;
  c.dir = ::testing::TempDir() + "/hub-race-" + std::to_string(::getpid()) + "/analytics";
  c.app_id = "1:2:ios:3";
  c.bundle_id = "b";
  c.app_version = "1";
  c.clock = &clock;
  // Small enough that calls which queue work can find it full while the held worker drains
  // nothing.
  c.queue = 32;
  c.open = [](SDKOptions) -> Result<std::unique_ptr<SDK>> { return std::unique_ptr<SDK>(std::make_unique<NoSDK>()); };
  c.write = [](const std::string&, std::string_view) { return Error{}; };
  std::shared_ptr<Component> hub = New(std::move(c));

  // Hold the worker once the state is loaded.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> held;
  // The job reports that it runs, then blocks on the gate. It refers to held, which must outlive
  // it, but owns its copy of gate. If Put refused the job, the assertion leaves before a wait that
  // could not end.
  ASSERT_TRUE(HubTestPeer::Put(hub, [&held, gate] {
    held.set_value();
    gate.wait();
  }));
  held.get_future().wait();
  ASSERT_TRUE(HubTestPeer::Loaded(hub));

  // Cancellable, so that the test can end a Close that is still waiting for room.
  auto [close_ctx, cancel_close] = WithCancel(Context::Background());
  std::promise<Error> closed;
  std::thread closer([&, ctx = close_ctx] { closed.set_value(hub->Close(ctx)); });

  std::atomic<int> answers{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 16; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = hub->Handle(Context::Background(), R"({"op":"install"})");
        // Success, busy and stopping are the allowed answers. Any other goes uncounted, and the
        // total then misses 16 * 200 = 3200.
        if (r.ok() || IsBusy(r.error()) || Is(r.error(), ErrStopping)) ++answers;
        // Adding t makes neighbouring threads start on different calls: at i = 0, thread 0 calls
        // UncleanExit and thread 1 calls Suspend.
        if ((i + t) % 2 == 0) hub->UncleanExit("crash");
        else hub->Suspend();
      }
    });
  }
  // Every producer comes back while the worker is still held.
  for (auto& p : producers) p.join();
  EXPECT_EQ(answers.load(), 16 * 200);

  // Close either queued its job or is still waiting for room; both end now.
  cancel_close();
  // Must come before the join, since a Close that did queue its job may be waiting for the worker
  // to reach it.
  release.set_value();
  closer.join();
  Error err = closed.get_future().get();
  // Either result is right, depending on whether Close or the cancellation came first.
  EXPECT_TRUE(err.ok() || Is(err, ErrCanceled)) << err.text();
  EXPECT_TRUE(hub->Close(Context::Background()).ok());  // a second Close returns at once
  auto after = hub->Handle(Context::Background(), R"({"op":"install"})");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(Is(after.error(), ErrStopping));
}

// The same hang check with the callers a running service has: a controller, timers and pipe
// requests. Close comes only after the worker is released, so busy is the one error allowed to a
// request.
TEST(HubRaces, ControllerPipeAndTimersNeverWaitForAHeldWorker) {
  FakeClock base;
  FakeHubClock clock(base);
  Config c;
  c.dir = ::testing::TempDir() + "/hub-race2-" + std::to_string(::getpid()) + "/analytics";
  c.app_id = "1:2:ios:3";
  c.bundle_id = "b";
  c.app_version = "1";
  c.clock = &clock;
  c.open = [](SDKOptions) -> Result<std::unique_ptr<SDK>> { return std::unique_ptr<SDK>(std::make_unique<NoSDK>()); };
  c.write = [](const std::string&, std::string_view) { return Error{}; };
  c.load = [](const std::string&, const LogSink&) {
    State s;
    s.install = "0123456789abcdef0123456789abcdef";
    s.started = true;  // the device counters run
    return s;
  };
  // Declared before the hub, which holds a callback that refers to it.
  std::atomic<int> accepted{0};
  c.once_accepted = [&](std::string_view) { ++accepted; };
  std::shared_ptr<Component> hub = New(std::move(c));

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> held;
  ASSERT_TRUE(HubTestPeer::Put(hub, [&held, gate] {
    held.set_value();
    gate.wait();
  }));
  held.get_future().wait();

  std::atomic<bool> stop{false};
  // The controller: its events under its own lock.
  std::thread controller([&] {
    std::mutex controller_mu;
    for (int i = 0; i < 300; ++i) {
      // The lock is held across the hub calls, as a controller would hold it, so a call that
      // blocked would block the controller's lock too.
      std::lock_guard lock(controller_mu);
      // The id is i as 32 hex digits: 255 gives thirty zeros and "ff".
      const controller::Session s{.id = fmt::format("{:032x}", i), .protocol = i % 2 ? "masque" : "openvpn",
                                  .country_code = "DE", .trigger = "auto", .connected_at = clock.Now()};
      hub->AutoAttempt("boot", store::Intent{.mode = "fastest"});
      hub->Connected(s);
      // Ends 100 of the 300 sessions: 0, 3, 6 and so on up to 297.
      if (i % 3 == 0) hub->Ended(s, "drop", std::chrono::seconds(i));
      hub->SetOnline(i % 2 == 0);
    }
  });
  // Timers: heartbeats, window sweeps and device counters fire on this thread.
  std::thread timers([&] {
    while (!stop.load()) base.Advance(std::chrono::seconds(30));
  });
  std::vector<std::thread> pipe;
  for (int t = 0; t < 16; ++t) {
    pipe.emplace_back([&, t] {
      // Thread 3 sends the once key "first_open_ip_3" and the instance "window-0003", whose 11
      // characters satisfy the 8 to 64 rule.
      const std::string requests[] = {
          R"({"op":"event","name":"report_online"})",
          fmt::format(R"({{"op":"event","name":"e","once":"first_open_ip_{}"}})", t),
          fmt::format(R"({{"op":"visible","instance":"window-{:04}","shown":{}}})", t, t % 2 ? "true" : "false"),
          R"({"op":"countries","first_country":"DE","first_country_source":"sim","real_country":"FR","real_country_source":"ip"})",
          R"({"op":"claim","family":"ip","claimant":"0123456789abcdef0123456789abcdef"})",
      };
      for (int i = 0; i < 100; ++i) {
        // Cycles through the five requests, so each thread sends each one 20 times.
        auto r = hub->Handle(Context::Background(), requests[i % std::size(requests)]);
        if (!r.ok()) {
          EXPECT_TRUE(IsBusy(r.error())) << r.error().text();
        }
      }
    });
  }
  controller.join();
  for (auto& p : pipe) p.join();
  // Set only after the other threads are done, so the clock keeps moving during all their calls.
  stop = true;
  timers.join();
  // Everything above returned while the worker was still held.
  hub->Suspend();
  release.set_value();
  EXPECT_TRUE(hub->Close(Context::Background()).ok());
  // Each of the 16 first-open keys is sent 20 times, 320 requests in all, so the ceiling also
  // bounds how often repeats may count.
  EXPECT_LE(accepted.load(), 32);  // each thread's first-open key and its first-connect pair
}

}  // namespace
}  // namespace norvale::analytics
