#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "mivo/core/runtime/commands.h"
#include "mivo/core/runtime/referrals/referral_commands.h"
#include "mivo/core/runtime/runtime.h"
#include "mivo/testing/backed_runtime.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;

// Waiting commands from several threads, some timing out on the fake clock,
// while the worker stages them, fails some writes, retries and finishes
// deliveries. Every call returns one of its documented answers, the runtime
// shuts down, and the thread sanitizer sees no race and no lock-order
// inversion between the waiter locks and the state lock.
TEST(ReferralCommandsRace, WaitingCallsAgainstStagingRetriesAndFinishes) {
  testing::BackedRuntime backed(5);
  for (const int nth : {4, 9, 10, 23})
    backed.store->fail(testing::StoreOp::write, std::string(kWorkflowDocumentName), nth,
                       StoreError{StoreErrorKind::io, 5});

  WorkerParts parts;
  std::shared_ptr<ReferralCommandState> referrals = install_referral_command_steps(parts.seams);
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

  // As in the library, a configuration that turns referrals back on waits
  // while a discard of the workflow is owed.
  auto started = backed.start(std::move(parts), nullptr,
                              RequestStepParts{.referral_discard_owed = [referrals](const WorkerContext&) {
                                return referrals->discard_owed;
                              }});
  ASSERT_TRUE(started.ok());
  std::shared_ptr<Runtime> runtime = *started;
  RuntimeShared& shared = runtime->shared();
  // The worker's own bootstrap and configuration open the referral commands.
  ASSERT_TRUE(backed.run_until([&] { return backed.referrals_open(); }));
  // A link of the installation's own personal-link origin.
  const std::string link = backed.backend.origin() + "/r/JKLMNPQR";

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
          default: check(runtime_handle_incoming_link(shared, link, wait)); break;
        }
      }
      ++finished;
    });
  }
  // The fake clock moves until every caller is done; waits that no answer
  // ends run out on it. The short real pause only paces the clock so that the
  // worker gets to run between steps; nothing depends on it.
  auto advance = [&] {
    backed.fake.Advance(50ms);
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
