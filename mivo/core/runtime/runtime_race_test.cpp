#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "mivo/core/platform/host/checked_transport.h"
#include "mivo/core/requests/worker_steps.h"
#include "mivo/core/runtime/commands.h"
#include "mivo/core/runtime/runtime.h"
#include "mivo/core/runtime/views.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;

RuntimeHost race_host(std::shared_ptr<testing::FakeHostClock> clock,
                      std::shared_ptr<testing::ScriptedRawTransport>& raw) {
  raw = std::make_shared<testing::ScriptedRawTransport>([](const RawRequest&) -> RawResult {
    return RawResponse{.status = 503};
  });
  RuntimeHost host;
  host.crypto = std::make_shared<testing::FixedRandomCrypto>(0);
  host.clock = clock;
  host.transport = std::make_unique<CheckedTransport>(raw, PlainHttpPolicy::https_only, nullptr,
                                                      [] { return std::chrono::nanoseconds(0); });
  host.identity = std::make_unique<testing::FixedIdentity>(testing::test_installation_state());
  return host;
}

class FreshRoots final : public IdentityResets {
 public:
  Checked<void, IdentityFailure> begin_reset(RootResetReason) override { return {}; }
  Checked<InstallationState, IdentityFailure> reset_local_state(RootResetReason) override {
    return testing::test_installation_state();
  }
};

class CountingNotifier final : public ChangeNotifier {
 public:
  void notify(ChangeKind) override { ++calls; }
  std::atomic<int> calls{0};
};

// Every command from several threads while the worker runs its bootstrap
// step (the back end answers 503, and every reset arms the step again) and a
// shutdown races them: each call gets one of its documented answers and the
// shutdown joins the worker.
TEST(RuntimeRace, CommandsAgainstShutdown) {
  auto clock = std::make_shared<testing::FakeHostClock>();
  RuntimeOptions options{.server_origin = "https://api.example.test", .app_key = "pk_test",
                         .app_id = "com.norvale.app", .app_version = "1.0.0",
                         .environment = SdkEnvironment::development};
  WorkerParts parts;
  install_request_steps(parts.seams, RequestStepParts{});
  parts.seams.write_customer_user = [](const std::optional<std::string>&, const InstallationState*) {
    return Checked<void, SdkError>{};
  };
  parts.seams.referral_command = [](WorkerContext& c, QueuedCommand command) {
    worker_finish_referral_command(c, command.waiter, {});
  };
  parts.resets = std::make_shared<FreshRoots>();
  std::shared_ptr<testing::ScriptedRawTransport> raw;
  auto started = runtime_start(options, race_host(clock, raw), std::make_unique<CountingNotifier>(), std::move(parts));
  ASSERT_TRUE(started.ok());
  std::shared_ptr<Runtime> runtime = *started;
  RuntimeShared& shared = runtime->shared();
  // The worker has published its start and sent the first bootstrap.
  while (raw->requests().empty()) std::this_thread::yield();
  {
    std::lock_guard lock(shared.state_lock);
    RuntimeState& s = shared.state;
    s.identity.installation_id = "ins_1";
    s.config_monotonic_deadline_ms = clock->monotonic_ms() + 600'000;
    s.config_wall_deadline_ms = clock->now().wall_ms + 600'000;
    s.modules = {.sdk = SdkSwitch::on, .referrals = true};
  }
  const std::set<SdkErrorKind> allowed{SdkErrorKind::shutdown, SdkErrorKind::timeout, SdkErrorKind::queue_full,
                                       SdkErrorKind::not_ready};
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::atomic<int> rounds{0};
  auto check = [&](const Checked<void, SdkError>& r) {
    if (!r.ok() && !allowed.contains(r.failure().kind())) ++bad;
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 100; ++i) {
        check(runtime_continue_without_referral_code(shared, (i % 2) ? std::optional(1ms) : std::nullopt));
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
    });
  }
  go.store(true);
  while (rounds.load() < 40) std::this_thread::yield();
  const Checked<void, SdkError> stopped = runtime_shutdown(*runtime, 10s);
  for (std::thread& t : callers) t.join();
  EXPECT_TRUE(stopped.ok());
  EXPECT_EQ(bad.load(), 0);
  // Only bootstraps went out.
  const std::vector<testing::RecordedRequest> sent = raw->requests();
  for (const testing::RecordedRequest& r : sent) EXPECT_EQ(r.url, "https://api.example.test/v1/installations/bootstrap");
}

}  // namespace
}  // namespace mivo
