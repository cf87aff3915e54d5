#include "mivo/core/runtime/referrals/referral_sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mivo/core/referral/workflow_steps.h"
#include "mivo/core/runtime/referrals/referral_acknowledge.h"
#include "mivo/core/runtime/referrals/referral_commands.h"
#include "mivo/core/runtime/referrals/testing/referral_worker_ground.h"
#include "mivo/testing/backend/referral_routes.h"
#include "mivo/testing/config_states.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using testing::BackendReply;
using testing::BackendRequest;
using testing::ReferralRoutes;
using testing::ScriptedBackend;

using namespace testing::referral_worker;

const std::string kDeliveryId = "rte_" + std::string(64, 'a');

// Accepts writes of the named document and keeps nothing of them.
class ForgetfulStore final : public DocumentStore {
 public:
  ForgetfulStore(std::shared_ptr<testing::MemoryDocumentStore> inner, std::string name)
      : inner_(std::move(inner)), name_(std::move(name)) {}
  Checked<std::optional<Bytes>, StoreError> read(std::string_view name, std::uint64_t max) const override {
    return inner_->read(name, max);
  }
  Checked<void, StoreError> write(std::string_view name, ByteView bytes) const override {
    if (forget && name == name_) return {};
    return inner_->write(name, bytes);
  }
  Checked<void, StoreError> remove(std::string_view name) const override { return inner_->remove(name); }
  bool forget = false;

 private:
  std::shared_ptr<testing::MemoryDocumentStore> inner_;
  std::string name_;
};

// A bootstrapped, activated installation with the status synchronisation and
// the referral commands installed; its requests go to a scripted back end
// whose status route records when each request arrived.
struct Bench : WorkerGround {
  std::shared_ptr<ForgetfulStore> store = std::make_shared<ForgetfulStore>(memory, std::string(kWorkflowDocumentName));
  std::shared_ptr<ReferralRoutes> routes = ReferralRoutes::install(backend, kVariant);
  std::shared_ptr<ReferralSyncState> sync;
  std::shared_ptr<ReferralCommandState> commands;
  // Monotonic times of the status requests, and the answer each one gets
  // (none: the route's own).
  std::vector<std::uint64_t> request_times;
  std::function<std::optional<BackendReply>(std::size_t index)> answer;

  explicit Bench(bool apply_config = true) {
    prepare(store, "https://backend.test/r/ABCDEFGH");
    backend.route("GET", testing::kStatusRoute, [this](const BackendRequest& r) {
      request_times.push_back(clock->now().monotonic_ms);
      if (answer) {
        if (std::optional<BackendReply> scripted = answer(request_times.size() - 1)) return *scripted;
      }
      return routes->status(r);
    });
    c.installation->activated_at = "2024-01-01T00:00:00.000Z";
    c.config.state = testing::test_config_with(
        {"sdk", "referrals"}, {.wall_ms = kWall, .monotonic_ms = kStart, .expires_in_ms = kConfigLifeMs});
    commands = install_referral_command_steps(c.seams);
    sync = install_referral_sync_steps(c.seams);
    worker_publish_identity(c);
    if (apply_config) worker_refresh_config_state(c);
    c.pending_change_bits = 0;
  }

  std::uint64_t now() const { return clock->now().monotonic_ms; }
  void step() { c.seams.referral_status_sync(c); }
  // Runs the step whenever its timer is due, moving the clock to it, until
  // the timer is disarmed.
  void drive(int most_passes = 100) {
    for (int i = 0; i < most_passes && c.referral_sync_timer; ++i) {
      if (*c.referral_sync_timer > now()) clock->advance(*c.referral_sync_timer - now());
      step();
    }
    ASSERT_FALSE(c.referral_sync_timer) << "the synchronisation did not settle";
  }
  void config_change() { c.seams.referral_sync_on_config_change(c); }
  void foreground() { c.seams.referral_sync_on_foreground(c); }
  ReferralSyncView view() const {
    RuntimeState published;
    referral_sync_publish_view(*sync, published);
    return published.referral_sync;
  }
  std::optional<ReferralStatus> published() {
    std::lock_guard lock(c.shared->state_lock);
    return c.shared->state.referral_status;
  }
  bool status_changed() const { return (c.pending_change_bits & kChangeReferralStatus) != 0; }
  ReferralStateBinding binding() const { return *referral_state_binding(c); }
};

BackendReply reply(std::uint32_t status, std::string body = "{}") {
  return BackendReply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// A configuration change asks for a synchronisation: one signed, query-covered
// GET whose answer is stored bound to the installation and published.
TEST(ReferralSync, ConfigurationChangeSynchronises) {
  Bench b;
  ASSERT_EQ(b.c.referral_sync_timer, b.now());
  EXPECT_TRUE(b.view().pending);
  b.step();
  ASSERT_EQ(b.request_times.size(), 1u);
  const BackendRequest request = b.backend.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.query, "installation_id=" + kInstallationId);
  EXPECT_TRUE(request.verified());
  EXPECT_EQ(request.header("x-referral-signature-version"), "2");
  EXPECT_TRUE(b.view().active);  // ended by the next pass
  EXPECT_EQ(b.published(), b.routes->status_of(kInstallationId));
  EXPECT_TRUE(b.status_changed());
  b.drive();
  EXPECT_EQ(b.request_times.size(), 1u);
  EXPECT_EQ(b.view(), ReferralSyncView{});
  // Stored with its binding: the product family is the installation record's,
  // the origin the runtime's.
  ReferralStateResult<ReferralStateView> cached = referral_state_load_for_binding(*b.store, b.binding());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, b.routes->status_of(kInstallationId));
  EXPECT_EQ(cached->binding.product_family_id, "pf");
  EXPECT_EQ(cached->binding.server_origin, "https://backend.test");
}

// Retryable failures of a synchronisation started by a configuration change:
// nine requests 1, 2, 4, 8, 16, 30, 30 and 30 s apart (each plus less than a
// quarter of itself), then "retry_exhausted".
TEST(ReferralSync, RetriesThenGivesUp) {
  Bench b;
  b.answer = [](std::size_t) { return reply(503); };
  b.drive();
  ASSERT_EQ(b.request_times.size(), 9u);
  const std::uint64_t bases[] = {1'000, 2'000, 4'000, 8'000, 16'000, 30'000, 30'000, 30'000};
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t gap = b.request_times[i + 1] - b.request_times[i];
    EXPECT_GE(gap, bases[i]) << i;
    EXPECT_LT(gap, bases[i] + bases[i] / 4) << i;
  }
  EXPECT_EQ(b.view().last_failure_code, "retry_exhausted");
  EXPECT_FALSE(b.view().active);
  EXPECT_FALSE(b.published());
}

// Failures that get no retry: one request, their word, nothing published
// beyond what was cached before.
TEST(ReferralSync, FailuresWithoutRetry) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    std::string word;
  };
  const Case cases[] = {
      {"answer that does not read", [](Bench& b) { b.answer = [](std::size_t) { return reply(200, "{\"x\":1}"); }; },
       "api_rejected"},
      {"status refused", [](Bench& b) { b.answer = [](std::size_t) { return reply(404); }; }, "api_rejected"},
      {"another installation's status",
       [](Bench& b) {
         ReferralStatus other = b.routes->status_of(kInstallationId);
         other.installation_id = "ins_fedcba9876543210fedcba9876543210";
         b.answer = [other](std::size_t) { return reply(200, ReferralRoutes::status_json(other)); };
       },
       "state_sync_failure"},
      {"equivocation: same version, other counts",
       [](Bench& b) {
         b.drive();  // version 1 cached
         ReferralStatus changed = b.routes->status_of(kInstallationId);
         changed.direct_children = 2;
         changed.active_direct_children = 1;
         b.routes->set_status(changed);
         b.request_times.clear();
         b.config_change();
       },
       "state_equivocation"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    k.arrange(b);
    const std::optional<ReferralStatus> before = b.published();
    b.drive();
    EXPECT_EQ(b.request_times.size(), 1u);
    EXPECT_EQ(b.view().last_failure_code, k.word);
    EXPECT_EQ(b.published(), before);
  }
}

// The app comes to the foreground twice within a minute: the second request
// waits until a minute after the first one started.
TEST(ReferralSync, ForegroundCooldown) {
  Bench b;
  b.drive();  // the configuration's own synchronisation
  b.request_times.clear();
  const std::uint64_t first = b.now();
  b.foreground();
  b.drive();
  b.clock->advance(10'000);
  b.foreground();
  b.step();
  EXPECT_EQ(b.request_times.size(), 1u);
  EXPECT_EQ(b.c.referral_sync_timer, first + kSyncCooldownMs);
  EXPECT_TRUE(b.view().pending);
  b.drive();
  ASSERT_EQ(b.request_times.size(), 2u);
  EXPECT_EQ(b.request_times[0], first);
  EXPECT_EQ(b.request_times[1], first + kSyncCooldownMs);
}

// A failed foreground synchronisation is repeated at the later of its retry
// and the cooldown, and its retry continues the attempt count.
TEST(ReferralSync, ForegroundRetryContinuesCount) {
  Bench b;
  b.drive();
  b.request_times.clear();
  b.answer = [](std::size_t i) { return i < 2 ? std::optional(reply(503)) : std::nullopt; };
  const std::uint64_t first = b.now();
  b.foreground();
  b.step();
  ASSERT_TRUE(b.sync->pending_retry);
  EXPECT_EQ(b.sync->pending_retry->attempt, 1u);
  EXPECT_FALSE(b.view().active);
  EXPECT_TRUE(b.view().pending);
  b.step();  // waits out the cooldown, longer than the retry
  EXPECT_EQ(b.c.referral_sync_timer, first + kSyncCooldownMs);
  b.clock->advance(kSyncCooldownMs);
  b.step();
  ASSERT_EQ(b.request_times.size(), 2u);
  ASSERT_TRUE(b.sync->pending_retry);
  EXPECT_EQ(b.sync->pending_retry->attempt, 2u);
  const std::uint64_t wait = b.sync->pending_retry->due_ms - b.now();
  EXPECT_GE(wait, 2'000u);
  EXPECT_LT(wait, 2'500u);
  b.drive();
  ASSERT_EQ(b.request_times.size(), 3u);
  EXPECT_EQ(b.request_times[2], first + 2 * kSyncCooldownMs);
  EXPECT_FALSE(b.view().last_failure_code);
}

// The configuration expires while a synchronisation waits for its retry
// (running, or dropped with a pending retry): the next run cancels it and
// leaves the last word as it was.
TEST(ReferralSync, ExpiryWhileWaitingCancels) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> ask;
    bool running;
  };
  const Case cases[] = {
      {"configuration change", [](Bench& b) { b.config_change(); }, true},
      {"foreground", [](Bench& b) { b.foreground(); }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    b.answer = [](std::size_t i) { return i == 0 ? reply(404) : reply(503); };
    b.drive();
    ASSERT_EQ(b.view().last_failure_code, "api_rejected");
    k.ask(b);
    b.step();
    ASSERT_EQ(b.view(), (ReferralSyncView{.active = k.running, .pending = !k.running, .last_failure_code = "api_rejected"}));
    ASSERT_TRUE(b.c.referral_sync_timer);
    b.clock->advance(kConfigLifeMs + 1);
    b.step();
    EXPECT_EQ(b.request_times.size(), 2u);
    EXPECT_FALSE(b.c.referral_sync_timer);
    EXPECT_FALSE(b.sync->pending_retry);
    EXPECT_EQ(b.view(), (ReferralSyncView{.active = false, .pending = false, .last_failure_code = "api_rejected"}));
  }
}

// Publication compares with what is shown: an unchanged status asks for no
// referral status notification, a new version does.
TEST(ReferralSync, IdenticalStatusIsNotAChange) {
  Bench b;
  b.drive();
  ASSERT_TRUE(b.published());
  b.c.pending_change_bits = 0;
  b.config_change();
  b.drive();
  EXPECT_EQ(b.request_times.size(), 2u);
  EXPECT_FALSE(b.status_changed());
  b.routes->move_status_version(kInstallationId);
  b.config_change();
  b.drive();
  EXPECT_TRUE(b.status_changed());
  EXPECT_EQ(b.published()->state_version, 2);
}

// Without the installation key the status GET is never sent: the identity is
// reloaded once for the lost key and nothing is retried.
TEST(ReferralSync, MissingKeyReloadsOnce) {
  Bench b;
  b.identity->key = nullptr;
  b.step();
  EXPECT_TRUE(b.request_times.empty());
  EXPECT_EQ(b.resets->reasons, std::vector<RootResetReason>{RootResetReason::key_lost});
  EXPECT_FALSE(b.c.referral_sync_timer);
  EXPECT_FALSE(b.view().active);
  EXPECT_FALSE(b.view().pending);
}

// A configuration change publishes the cached status at once, before any
// request; a cache that cannot be used leaves its word instead.
TEST(ReferralSync, ConfigurationChangePublishesCache) {
  struct Case {
    const char* name;
    bool valid_cache;
    std::string stored;  // replaces the document when not empty
    std::optional<std::string> word;
    bool kept;
  };
  const Case cases[] = {
      {"cached status", true, "", std::nullopt, true},
      {"unreadable cache", false, "not json", "cache_unreadable", false},
      {"newer schema", false, R"({"schema_version":2})", "cache_newer_schema", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b(false);
    ReferralStatus cached = b.routes->status_of(kInstallationId);
    cached.direct_children = 3;
    cached.active_direct_children = 2;
    ASSERT_TRUE(referral_state_load_for_binding(*b.store, b.binding()));
    ASSERT_TRUE(referral_apply_status(*b.store, b.binding(), cached));
    if (!k.stored.empty()) {
      ASSERT_TRUE(b.memory->write(kReferralStateDocumentName, as_bytes(k.stored)));
    }
    worker_refresh_config_state(b.c);
    EXPECT_TRUE(b.request_times.empty());
    EXPECT_EQ(b.c.referral_sync_timer, b.now());
    EXPECT_EQ(b.published().has_value(), k.valid_cache);
    EXPECT_EQ(b.status_changed(), k.valid_cache);
    if (k.valid_cache) {
      EXPECT_EQ(b.published(), cached);
    }
    EXPECT_EQ(b.view().last_failure_code, k.word);
    EXPECT_EQ(b.memory->document(kReferralStateDocumentName).has_value(), k.kept);
  }
}

// A reload of the identity answers every held referral command with
// "installation identity changed" and forgets the synchronisation.
TEST(ReferralSync, ReloadAnswersWaitersAndForgetsSync) {
  Bench b;
  b.answer = [](std::size_t) { return reply(404); };
  b.foreground();
  b.drive();
  ASSERT_EQ(b.view().last_failure_code, "api_rejected");
  ASSERT_TRUE(b.sync->remembered);
  auto staged = std::make_shared<CommandWaiter>();
  auto queued = std::make_shared<CommandWaiter>();
  b.commands->delivery_waiters.push_back(staged);
  b.commands->queue.push_back(QueuedCommand{.kind = CommandKind::redeem_referral_code, .waiter = queued});
  b.config_change();
  (void)worker_reload_identity(b.c, RootResetReason::key_lost, std::nullopt);
  for (const auto& waiter : {staged, queued}) {
    ASSERT_TRUE(waiter->slot);
    ASSERT_FALSE(*waiter->slot);
    EXPECT_EQ(waiter->slot->failure().kind(), SdkErrorKind::not_ready);
    EXPECT_EQ(waiter->slot->failure().text(), "installation identity changed");
  }
  EXPECT_FALSE(b.sync->remembered);
  EXPECT_EQ(b.view(), ReferralSyncView{});
  EXPECT_FALSE(b.c.referral_sync_timer);
}

// The last pass and a fatal stop answer the staged and the queued referral
// commands alike.
TEST(ReferralSync, EndingAnswersHeldCommands) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> end;
    SdkErrorKind want;
  };
  const Case cases[] = {
      {"shutdown",
       [](Bench& b) {
         {
           std::lock_guard lock(b.c.shared->state_lock);
           b.c.shared->state.stopping = true;
         }
         run_worker(b.c);
       },
       SdkErrorKind::shutdown},
      {"newer schema",
       [](Bench& b) {
         b.identity->load_failure = IdentityFailure{IdentityFailureKind::newer_schema, Failure{"newer"}};
         b.c.installation.reset();
         (void)worker_reload_identity(b.c, RootResetReason::key_lost, std::nullopt);
       },
       SdkErrorKind::newer_schema},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    auto staged = std::make_shared<CommandWaiter>();
    auto queued = std::make_shared<CommandWaiter>();
    b.commands->delivery_waiters.push_back(staged);
    b.commands->queue.push_back(QueuedCommand{.kind = CommandKind::incoming_link, .waiter = queued});
    k.end(b);
    for (const auto& waiter : {staged, queued}) {
      ASSERT_TRUE(waiter->slot);
      ASSERT_FALSE(*waiter->slot);
      EXPECT_EQ(waiter->slot->failure().kind(), k.want);
    }
  }
}

// Acknowledging a safe route re-arms the delivery while evidence waits; a
// workflow that is gone for the installation answers "installation identity
// changed".
TEST(ReferralSync, AcknowledgeSafeRoute) {
  struct Case {
    const char* name;
    bool stage_code;
    bool workflow_lost;
    std::string error;
    bool armed;
  };
  const Case cases[] = {
      {"nothing waiting", false, false, "", false},
      {"typed code waiting", true, false, "", true},
      {"workflow gone", false, true, "installation identity changed", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    b.c.referral_commands_timer.reset();
    const WorkflowBinding binding = *referral_current_binding(b.c);
    if (k.stage_code) {
      ASSERT_TRUE(workflow_load_or_create(*b.store, binding));
      ASSERT_TRUE(workflow_apply_command(*b.store, binding, ReferralCodeCommand{"ABCD2345"}, "https://backend.test",
                                         *UtcInstant::from_unix_millis(static_cast<std::int64_t>(kWall)),
                                         *b.c.host.crypto));
    }
    b.store->forget = k.workflow_lost;
    ASSERT_TRUE(b.c.seams.acknowledge_safe_route);
    const Checked<void, SdkError> answer = b.c.seams.acknowledge_safe_route(b.c, kDeliveryId);
    EXPECT_EQ(answer ? std::string() : std::string(answer.failure().text()), k.error);
    if (!answer) {
      EXPECT_EQ(answer.failure().kind(), SdkErrorKind::not_ready);
    }
    EXPECT_EQ(b.c.referral_commands_timer.has_value(), k.armed);
  }
}

}  // namespace
}  // namespace mivo
