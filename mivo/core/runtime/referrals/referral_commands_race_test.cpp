#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "mivo/core/platform/host/checked_transport.h"
#include "mivo/core/runtime/commands.h"
#include "mivo/core/runtime/referrals/referral_commands.h"
#include "mivo/core/runtime/runtime.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kLongMs = 1'000'000'000'000;

ConfigState referrals_on(std::uint64_t monotonic, std::uint64_t wall) {
  HeldConfig held;
  held.record.etag = "etag-1";
  held.record.config.config_version = 1;
  for (const char* name : {"sdk", "referrals"}) {
    held.record.config.modules.push_back(SdkConfigModule{.name = name, .rule_enabled = true,
                                                         .rollout_basis_points = 10'000, .rollout_bucket = 0,
                                                         .enabled = true});
  }
  held.refresh_in_ms = kLongMs;
  held.expires_in_ms = kLongMs;
  held.expires_at_monotonic_ms = monotonic + kLongMs;
  held.expires_at_wall_ms = wall + kLongMs;
  held.freshness = ConfigFreshness::fresh;
  return ConfigState{.held = std::move(held)};
}

RuntimeHost race_host(std::shared_ptr<testing::FakeHostClock> clock, std::shared_ptr<testing::MemoryDocumentStore> store) {
  auto raw = std::make_shared<testing::ScriptedRawTransport>([](const RawRequest&) -> RawResult {
    return RawResponse{.status = 503};
  });
  InstallationState state = testing::test_installation_state();
  state.privacy_code_registered = true;
  state.installation = InstallationRecord{.installation_id = "ins_0123456789abcdef0123456789abcdef",
                                          .product_family_id = "pf",
                                          .app_variant_id = "av",
                                          .personal_link = "https://r.example.test/r/ABCDEFGH",
                                          .referral_code = "ABCDEFGH"};
  RuntimeHost host;
  host.crypto = std::make_shared<testing::SeededCrypto>(5);
  host.clock = clock;
  host.store = std::move(store);
  host.transport = std::make_unique<CheckedTransport>(raw, PlainHttpPolicy::https_only, nullptr,
                                                      [] { return std::chrono::nanoseconds(0); });
  host.identity = std::make_unique<testing::FixedIdentity>(std::move(state));
  return host;
}

// Waiting commands from several threads, some timing out on the fake clock,
// while the worker stages them, fails some writes, retries and finishes
// deliveries. Every call returns one of its documented answers, the runtime
// shuts down, and the thread sanitizer sees no race and no lock-order
// inversion between the waiter locks and the state lock.
TEST(ReferralCommandsRace, WaitingCallsAgainstStagingRetriesAndFinishes) {
  auto clock = std::make_shared<testing::FakeHostClock>();
  norvale::FakeClock waits;
  auto store = std::make_shared<testing::MemoryDocumentStore>();
  for (const int nth : {4, 9, 10, 23})
    store->fail(testing::StoreOp::write, std::string(kWorkflowDocumentName), nth, StoreError{StoreErrorKind::io, 5});

  WorkerParts parts;
  parts.wait_clock = &waits;
  std::shared_ptr<ReferralCommandState> referrals = install_referral_command_steps(parts.seams);
  parts.seams.config_fetch = [](WorkerContext& c) {
    const ClockReading now = c.host.clock->now();
    c.config.state = referrals_on(now.monotonic_ms, now.wall_ms);
    worker_refresh_config_state(c);
    c.config_fetch_timer = now.monotonic_ms + kLongMs;
  };
  // The delivery: finished, retried after a network failure or a store
  // failure, or ending with the explicit-code block, in turn.
  auto deliveries = std::make_shared<int>(0);
  parts.seams.referral_workflow_run = [referrals, deliveries](WorkerContext& c) {
    const std::optional<WorkflowBinding> binding = referral_current_binding(c);
    if (!binding) return;
    switch ((*deliveries)++ % 4) {
      case 0: finish_referral_delivery(c, *referrals, *binding, DeliveryEnd{}); break;
      case 1:
        schedule_referral_retry(c, *referrals,
                                WorkflowError{.kind = WorkflowErrorKind::request,
                                              .request = {.code = "network_error", .status = 0, .retryable = true}});
        break;
      case 2: schedule_referral_retry(c, *referrals, WorkflowError::store_failed({})); break;
      default:
        finish_referral_delivery(c, *referrals, *binding,
                                 DeliveryEnd{.outcome = DeliveryOutcome::explicit_code_required});
        break;
    }
    run_referral_commands(c, *referrals);
  };

  RuntimeOptions options{.server_origin = "https://api.example.test", .app_key = "pk_test",
                         .app_id = "com.norvale.app", .app_version = "1.0.0",
                         .environment = SdkEnvironment::development};
  auto started = runtime_start(options, race_host(clock, store), nullptr, std::move(parts));
  ASSERT_TRUE(started.ok());
  std::shared_ptr<Runtime> runtime = *started;
  RuntimeShared& shared = runtime->shared();

  const std::set<SdkErrorKind> allowed{SdkErrorKind::timeout,    SdkErrorKind::not_ready, SdkErrorKind::network,
                                       SdkErrorKind::queue_full, SdkErrorKind::shutdown};
  std::atomic<int> bad{0};
  std::atomic<int> answered{0};
  std::atomic<int> finished{0};
  auto check = [&](const Checked<void, SdkError>& r) {
    if (!r.ok() && !allowed.contains(r.failure().kind())) ++bad;
    if (r.ok() || r.failure().kind() != SdkErrorKind::timeout) ++answered;
  };
  constexpr int kCallers = 4;
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 24; ++i) {
        std::optional<std::chrono::nanoseconds> wait = 10s;
        if (i % 4 == 0) wait = std::nullopt;
        if (i % 4 == 1) wait = 0ns;
        switch ((t + i) % 4) {
          case 0: check(runtime_redeem_referral_code(shared, (i % 2) ? "ABCDEFGH" : "JKLMNPQR", wait)); break;
          case 1: check(runtime_continue_without_referral_code(shared, wait)); break;
          case 2:
            check(runtime_claim_installer_token(shared, std::string(43, static_cast<char>('a' + t)), "launch_argument",
                                                wait));
            break;
          default: check(runtime_handle_incoming_link(shared, "https://r.example.test/r/JKLMNPQR", wait)); break;
        }
      }
      ++finished;
    });
  }
  // The fake clocks move together until every caller is done; waits that no
  // answer ends run out on them. The short real pause only paces the clocks
  // so that the worker gets to run between steps; nothing depends on it.
  auto advance = [&] {
    clock->advance(50);
    waits.Advance(50ms);
    std::this_thread::sleep_for(200us);
  };
  while (finished.load() < kCallers) advance();
  for (std::thread& t : callers) t.join();

  std::atomic<bool> stopped{false};
  Checked<void, SdkError> shutdown_outcome;
  std::thread stopper([&] {
    shutdown_outcome = runtime_shutdown(*runtime, 600s);
    stopped = true;
  });
  while (!stopped.load()) advance();
  stopper.join();
  EXPECT_TRUE(shutdown_outcome.ok());
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace mivo
