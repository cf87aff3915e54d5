#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "mivo/core/runtime/commands.h"
#include "mivo/core/runtime/runtime.h"
#include "mivo/core/runtime/views.h"
#include "mivo/testing/backed_runtime.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;

class CountingNotifier final : public ChangeNotifier {
 public:
  void notify(ChangeKind) override { ++calls; }
  std::atomic<int> calls{0};
};

// Every command from several threads while the worker runs its real steps
// against the scripted back end (every reset makes a new root, which the
// worker bootstraps and configures again) and a shutdown races them: each
// call gets one of its documented answers and the shutdown joins the worker.
TEST(RuntimeRace, CommandsAgainstShutdown) {
  testing::BackedRuntime backed(3);
  WorkerParts parts;
  parts.seams.write_customer_user = [](const std::optional<std::string>&, const InstallationState*) {
    return Checked<void, SdkError>{};
  };
  parts.seams.referral_command = [](WorkerContext& c, QueuedCommand command) {
    worker_finish_referral_command(c, command.waiter, {});
  };
  auto started = backed.start(std::move(parts), std::make_unique<CountingNotifier>());
  ASSERT_TRUE(started.ok());
  std::shared_ptr<Runtime> runtime = *started;
  RuntimeShared& shared = runtime->shared();
  // The worker's own bootstrap and configuration open the referral commands.
  ASSERT_TRUE(backed.run_until([&] { return backed.referrals_open(); }));

  const std::set<SdkErrorKind> allowed{SdkErrorKind::shutdown, SdkErrorKind::timeout, SdkErrorKind::queue_full,
                                       SdkErrorKind::not_ready};
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::atomic<int> queued{0};
  std::atomic<int> rounds{0};
  std::atomic<int> finished{0};
  auto check = [&](const Checked<void, SdkError>& r) {
    if (!r.ok() && !allowed.contains(r.failure().kind())) ++bad;
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 100; ++i) {
        const Checked<void, SdkError> continued =
            runtime_continue_without_referral_code(shared, (i % 2) ? std::optional(1ms) : std::nullopt);
        check(continued);
        if (continued.ok()) ++queued;
        check(runtime_redeem_referral_code(shared, "ABCDEFGH", 0ns));
        check(runtime_set_customer_user_id(shared, (t % 2) ? std::optional<std::string_view>("c") : std::nullopt));
        check(runtime_reset_local_state(shared, 0ns));
        check(runtime_app_foreground(shared));
        check(runtime_app_background(shared));
        check(runtime_request_delivery(shared));
        (void)runtime_privacy_support_code(shared);
        (void)runtime_get_startup_state(*runtime);
        ++rounds;
      }
      ++finished;
    });
  }
  // Time moves on while the calls race, so that the waiting ones can run out
  // and the worker's own timers fire; the shutdown waits for the worker alone.
  const auto tick = [&] {
    backed.fake.Advance(1ms);
    std::this_thread::yield();
  };
  go.store(true);
  while (rounds.load() < 40) tick();
  const Checked<void, SdkError> stopped = runtime_shutdown(*runtime, 10s);
  while (finished.load() < 4) tick();
  for (std::thread& t : callers) t.join();
  EXPECT_TRUE(stopped.ok());
  EXPECT_EQ(bad.load(), 0);
  // The first referral command came before any reset, on the open gate.
  EXPECT_GT(queued.load(), 0);
  // Only the worker's own exchanges went out, each signed by the root it
  // had then.
  for (const testing::BackendRequest& r : backed.backend.requests()) {
    if (r.path == testing::kBootstrapRoute) continue;
    EXPECT_TRUE(r.path == testing::kSdkConfigRoute || r.path == testing::kPrivacyCodeRoute) << r.path;
    EXPECT_TRUE(r.verified()) << r.path;
  }
}

}  // namespace
}  // namespace mivo
