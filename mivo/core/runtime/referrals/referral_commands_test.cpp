/*
 * Drives the referral command functions directly on the test's own thread, with no worker loop
 * behind them. A bench holds a worker context over an in-memory store and a scripted clock;
 * commands are put into its queue as the worker would hold them, one staging call is made, and the
 * end or the failure of a delivery is then played by calling the matching function by hand.
 * Results are read back from four places: the waiter's slot, the stored workflow document, the
 * delivery timer, and the shared runtime state. Because a pending timer holds commands back, tests
 * that go through several deliveries have to disarm it before each finish, as the worker does.
 */
#include "mivo/core/runtime/referrals/referral_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mivo/core/referral/workflow_run.h"
#include "mivo/core/referral/workflow_steps.h"
#include "mivo/core/runtime/commands.h"
#include "mivo/core/runtime/views.h"
#include "mivo/testing/host_doubles.h"
#include "mivo/testing/config_states.h"

namespace mivo {
namespace {

using K = WorkflowErrorKind;

// Starting readings of the scripted clock. The tests compare timers with exact values such as now
// + 500, which relies on this clock moving just when a test moves it.
constexpr std::uint64_t kWall = 1'700'000'000'000;
constexpr std::uint64_t kStart = 1'000'000;
// The bench's installation record and the decisions in the finish tests carry this same ID, so a
// decision belongs to the installation it is recorded for.
const std::string kCommandsInstallationId = "ins_0123456789abcdef0123456789abcdef";
// The origin is that of the bench's own personal link, which makes the link acceptable; the same
// path on another origin is refused in WaiterAnswers. The code differs from the bench's own
// ABCDEFGH.
const std::string kLink = "https://r.example.test/r/JKLMNPQR";
// Different letters give different tokens, so a loop over letters fills the touch queue with
// distinct entries.
std::string token(char c) { return std::string(43, c); }
// Whole seconds since the epoch; the result is dereferenced unchecked, so the argument has to be
// one that make accepts.
UtcInstant at(std::int64_t s) { return *UtcInstant::make(s, 0); }

// A fresh configuration checked at kStart with the given modules on.
ConfigState config_with(const std::vector<std::string>& on) {
  // The check times equal the clock's starting readings, so the configuration begins usable;
  // WaiterAnswers makes it expire by advancing the clock 3,600,000 ms.
  return testing::test_config_with(on, {.wall_ms = kWall, .monotonic_ms = kStart});
}

// Records activations in memory; a failure can be asked for.
class ActivationIdentity final : public LocalIdentity {
 public:
  // A reload gets no state from this double, so the installation a test sees is the one the bench
  // put into the context.
  Checked<InstallationState, IdentityFailure> load_local_state() override {
    return IdentityFailure{IdentityFailureKind::storage, Failure{"not loaded here"}};
  }
  // The time is logged before the failure check, so a test can see the attempt even when it fails.
  // An activation already present is kept: with 2025-06-01 in the state, recording 2026-01-01
  // succeeds and leaves 2025-06-01.
  Checked<void, IdentityFailure> record_activation(InstallationState& state, std::string_view time) override {
    recorded.emplace_back(time);
    if (fail) return IdentityFailure{IdentityFailureKind::storage, Failure{"activation not stored"}};
    if (!state.activated_at) state.activated_at = std::string(time);
    return {};
  }
  bool fail = false;
  std::vector<std::string> recorded;
};

// Gives the kind's word, then a space and the text when there is one: a disabled module reads
// "module_disabled sdk", a full queue just "queue_full". The expected answers in the tables are
// written in this form.
std::string describe(const Checked<void, SdkError>& outcome) {
  if (outcome) return "ok";
  // Indexed by the numeric value of the error kind, so the order has to match the declaration of
  // SdkErrorKind, and a new kind needs its word here at the same position.
  static constexpr const char* kNames[] = {"invalid_argument", "not_ready", "module_disabled", "queue_full",
                                           "timeout",          "shutdown",  "storage",         "key",
                                           "newer_schema",     "network",   "server",          "internal"};
  std::string out = kNames[static_cast<int>(outcome.failure().kind())];
  if (!outcome.failure().text().empty()) out += " " + outcome.failure().text();
  return out;
}

// The waiter's outcome, or "none" while unanswered.
std::string answer_of(const std::shared_ptr<CommandWaiter>& waiter) {
  std::lock_guard lock(waiter->lock);
  return waiter->slot ? describe(*waiter->slot) : "none";
}

// A worker context over an in-memory store on a scripted clock, with a usable
// configuration and a bootstrapped installation whose workflow exists.
struct Bench {
  // Members are initialised in declaration order; the log has to stand before the store, which is
  // built with it.
  std::shared_ptr<testing::ScriptedHostClock> clock =
      std::make_shared<testing::ScriptedHostClock>(ClockReading{std::string("1"), kWall, kStart});
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::MemoryDocumentStore> store = std::make_shared<testing::MemoryDocumentStore>(log);
  // Points into the double owned by c.host.identity, so that a test can switch failures on and
  // read the log. It is valid as long as the context keeps that identity.
  ActivationIdentity* identity = nullptr;
  WorkerContext c;
  ReferralCommandState st;

  // The fill byte sets the retry jitter: 0 gives none, so the first retry is due after exactly 500
  // ms, and 0xFF gives the largest random number. Without the bootstrap there is no installation
  // ID, hence no binding and no stored workflow, and binding() must not be called.
  explicit Bench(std::uint8_t random_fill = 0, const std::vector<std::string>& modules = {"sdk", "referrals"},
                 bool bootstrapped = true) {
    auto crypto = std::make_shared<testing::FixedRandomCrypto>(random_fill);
    c.shared = std::make_shared<RuntimeShared>(clock, crypto, nullptr);
    c.host.crypto = crypto;
    c.host.clock = clock;
    c.host.store = store;
    auto owned = std::make_unique<ActivationIdentity>();
    identity = owned.get();
    c.host.identity = std::move(owned);
    c.installation = testing::test_installation_state();
    if (bootstrapped) {
      c.installation->installation = InstallationRecord{.installation_id = kCommandsInstallationId,
                                                        .product_family_id = "pf",
                                                        .app_variant_id = "av",
                                                        .personal_link = "https://r.example.test/r/ABCDEFGH",
                                                        .referral_code = "ABCDEFGH"};
    }
    c.config.state = config_with(modules);
    // The shared state gets its identity and configuration here. A test that edits c.installation
    // afterwards therefore leaves the published copy as it was, which
    // ActivationRepublishesTheIdentityOnce uses to tell whether a second publication took place.
    worker_publish_identity(c);
    worker_refresh_config_state(c);
    // Start with a disarmed timer and no change bits, whatever the setup calls above left, so that
    // the tests can compare both exactly with what they caused themselves.
    c.referral_commands_timer.reset();
    c.pending_change_bits = 0;
    if (bootstrapped) { EXPECT_TRUE(workflow_load_or_create(*store, binding()).ok()); }
  }

  WorkflowBinding binding() const { return *referral_current_binding(c); }
  std::uint64_t now() const { return clock->now().monotonic_ms; }

  // A command as the worker takes it from the shared queue.
  std::shared_ptr<CommandWaiter> take(CommandKind kind, std::string text = "", std::string source = "") {
    auto waiter = std::make_shared<CommandWaiter>();
    // The command is stamped with the identity of this moment. Staging compares the stamp with the
    // identity it finds later, so a test changes either side after this call to play an identity
    // change.
    QueuedCommand command{.kind = kind, .key_thumbprint = c.installation->key_thumbprint, .text = std::move(text),
                          .source = std::move(source), .waiter = waiter};
    if (c.installation->installation) command.installation_id = c.installation->installation->installation_id;
    st.queue.push_back(std::move(command));
    // The shared count has to rise together with the queue, since staging lowers it again when a
    // command leaves; the tests check that both agree.
    std::lock_guard lock(c.shared->state_lock);
    ++c.shared->state.referral_commands_held;
    return waiter;
  }
  void run() { run_referral_commands(c, st); }

  // The plain auto return type makes this return a copy, so the value stays valid after the lock
  // is released.
  template <class Read>
  auto shared(Read read) {
    std::lock_guard lock(c.shared->state_lock);
    return read(c.shared->state);
  }
  std::uint64_t held() {
    return shared([](const RuntimeState& s) { return s.referral_commands_held; });
  }
  std::optional<std::string> block_reason() {
    return shared([](const RuntimeState& s) { return s.startup_block_reason; });
  }
  // Fails the next write of the workflow (every later one too when asked).
  void fail_writes(bool every = false) {
    // The store numbers the writes of a document from its beginning, so those already logged are
    // counted first: with one logged, the second is made to fail. The number 0 selects each write.
    // The log text has to name the same document as kWorkflowDocumentName.
    int writes = 0;
    for (const std::string& e : log->entries()) writes += e == "store.write referral_workflow" ? 1 : 0;
    store->fail(testing::StoreOp::write, std::string(kWorkflowDocumentName), every ? 0 : writes + 1,
                StoreError{StoreErrorKind::io, 5});
  }
  // Two dereferences, one for the load result and one for the document in it: the workflow must
  // exist and be readable. For a document that is not, bytes() is the one to use.
  PersistedWorkflow doc() { return **workflow_load(*store, binding()); }
  std::string bytes() {
    // The raw content, without parsing, shows whether an unusable document was left untouched. A
    // missing document reads as the empty string.
    const auto d = store->document(kWorkflowDocumentName);
    return d ? std::string(d->begin(), d->end()) : "";
  }
};

RequestFailure request_failure(bool retryable) {
  // Status 0 goes with the network failure, where no answer came, and 400 with the rejection by
  // the back end.
  return RequestFailure{.code = retryable ? "network_error" : "api_rejected_code", .status = static_cast<std::uint16_t>(retryable ? 0 : 400),
                        .retryable = retryable};
}

WorkflowError request_error(bool retryable) {
  return WorkflowError{.kind = K::request, .request = request_failure(retryable)};
}

TEST(ReferralRetry, DelaysAndJitterBounds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint32_t attempt;
    std::uint64_t low;   // r = 0
    std::uint64_t high;  // r = 2^64 - 1
  };
  // Attempt 1 gives 250 << 1 = 500, with jitter below 125; 2^64 - 1 mod 125 is 115, hence 615.
  // Attempt 7 would give 32,000, is cut to 30,000, and the jitter is taken mod 7,500, which yields
  // 6,615. From there on the values stay the same.
  const Case cases[] = {{1, 500, 615},     {2, 1000, 1115},   {3, 2000, 2115},   {4, 4000, 4615},
                        {5, 8000, 9615},   {6, 16000, 19615}, {7, 30000, 36615}, {8, 30000, 36615}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.attempt);
    EXPECT_EQ(referral_retry_delay_ms(k.attempt, 0), k.low);
    EXPECT_EQ(referral_retry_delay_ms(k.attempt, kMax), k.high);
    // The jitter is a remainder, so it stays strictly below a quarter of the base delay: 115
    // against 125 on the first attempt.
    EXPECT_LT(k.high - k.low, k.low / 4);
  }
}

// Successive failures: attempt grows to 8 and stays; the timer follows the
// schedule with the host's random bytes read big-endian.
TEST(ReferralRetry, ScheduleSaturatesAtEightAttempts) {
  // Eight bytes of 0 make the random number 0, and eight of 0xFF make it 2^64 - 1, the two ends of
  // the range used in the test above.
  for (const std::uint8_t fill : {std::uint8_t{0}, std::uint8_t{0xFF}}) {
    SCOPED_TRACE(static_cast<int>(fill));
    Bench b(fill);
    const std::uint64_t want_low[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000};
    const std::uint64_t want_high[] = {615, 1115, 2115, 4615, 9615, 19615, 36615, 36615, 36615, 36615};
    // Ten rounds go past the limit of eight: from the eighth on the attempt stays at 8, and the
    // delay has already been level since the seventh.
    for (std::size_t i = 0; i < std::size(want_low); ++i) {
      schedule_referral_retry(b.c, b.st, WorkflowError::of(K::missing));
      EXPECT_EQ(b.st.attempt, std::min<std::uint32_t>(static_cast<std::uint32_t>(i + 1), 8));
      ASSERT_TRUE(b.c.referral_commands_timer);
      EXPECT_EQ(*b.c.referral_commands_timer - b.now(), fill == 0 ? want_low[i] : want_high[i]);
    }
    // From the largest value a plain increment would wrap to 0 and restart the schedule at its
    // shortest delay; the count has to end at 8 instead.
    b.st.attempt = std::numeric_limits<std::uint32_t>::max();
    schedule_referral_retry(b.c, b.st, WorkflowError::of(K::missing));
    EXPECT_EQ(b.st.attempt, 8u);
  }
}

// The failure word, whether a retry is armed, and what the staged waiters hear.
TEST(ReferralRetry, WordsAndWaiterAnswers) {
  struct Case {
    std::string name;
    WorkflowError error;
    std::string word;
    bool retried;
    std::string answer;
    std::optional<std::string> stored;  // the referral programme's stored error
  };
  // The error kind decides everything here. A request failure follows its retryable flag, a failed
  // write or a code conflict is retried, and the two kinds of unusable workflow are not retried
  // but stored as the programme's error, which later commands meet.
  const Case cases[] = {
      {"retryable request", request_error(true), "api_retryable", true, "network", std::nullopt},
      {"rejected request", request_error(false), "api_rejected", false, "server api_rejected_code", std::nullopt},
      {"store failed", WorkflowError::store_failed({}), "command_failure", true,
       "not_ready referral delivery is awaiting retry", std::nullopt},
      {"code conflict", WorkflowError::of(K::code_conflict), "command_failure", true,
       "not_ready referral delivery is awaiting retry", std::nullopt},
      {"newer schema", WorkflowError::of(K::newer_schema), "workflow_newer_schema", false, "newer_schema",
       "newer_schema"},
      {"unreadable", WorkflowError::of(K::unreadable), "workflow_unreadable", false, "storage", "storage"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    auto first = std::make_shared<CommandWaiter>();
    auto second = std::make_shared<CommandWaiter>();
    b.st.delivery_waiters = {first, second};
    const std::uint64_t counter = b.shared([](const RuntimeState& s) { return s.change_counter; });
    schedule_referral_retry(b.c, b.st, k.error);
    EXPECT_EQ(b.st.last_failure_code, k.word);
    EXPECT_EQ(b.shared([](const RuntimeState& s) { return s.referral_commands.last_failure_code; }), k.word);
    EXPECT_EQ(b.c.referral_commands_timer.has_value(), k.retried);
    // The attempt counts just the failures that arm a retry; a final failure leaves it at 0.
    EXPECT_EQ(b.st.attempt, k.retried ? 1u : 0u);
    EXPECT_EQ(answer_of(first), k.answer);
    EXPECT_EQ(answer_of(second), k.answer);
    EXPECT_TRUE(b.st.delivery_waiters.empty());
    const std::optional<SdkError> stored = b.shared([](const RuntimeState& s) { return s.referral_error; });
    EXPECT_EQ(stored ? std::optional(describe(*stored)) : std::nullopt, k.stored);
    // The words and answers alone do not move the change counter; storing the programme's error
    // moves it by exactly one.
    EXPECT_EQ(b.shared([](const RuntimeState& s) { return s.change_counter; }), counter + (k.stored ? 1 : 0));
  }
}

// While a retry is pending only a command ranked below the admission level is
// staged, and staging it schedules the delivery at once.
TEST(ReferralCommands, AdmissionLevelByRank) {
  // The level K follows from what the workflow holds: 0 with a typed code pending, 1 with a staged
  // link, otherwise 2. A link marked for fallback no longer counts as staged, so it gives 2 as
  // well.
  enum class Setup { nothing, typed_code, staged_link, link_fallback };
  // taken: out of the queue; scheduled: the delivery timer moved to now (a
  // command that changed nothing is answered at once instead).
  struct Case {
    std::string name;
    Setup setup;
    CommandKind kind;
    bool taken;
    bool scheduled;
  };
  using C = CommandKind;
  // A typed code and a continue rank 0, a link 1 and a token 2, and a command is taken when its
  // rank is below K. So with K = 1 a code passes and a second link waits, while a token waits even
  // with K = 2, until the pending retry is gone.
  const Case cases[] = {
      {"K=0, code", Setup::typed_code, C::redeem_referral_code, false, false},
      {"K=0, continue", Setup::typed_code, C::continue_without_referral_code, false, false},
      {"K=0, link", Setup::typed_code, C::incoming_link, false, false},
      {"K=1, code", Setup::staged_link, C::redeem_referral_code, true, true},
      {"K=1, continue changing nothing", Setup::staged_link, C::continue_without_referral_code, true, false},
      {"K=1, link", Setup::staged_link, C::incoming_link, false, false},
      {"K=1, token", Setup::staged_link, C::claim_installer_token, false, false},
      {"K=2 after fallback, continue", Setup::link_fallback, C::continue_without_referral_code, true, true},
      {"K=2 after fallback, link", Setup::link_fallback, C::incoming_link, true, true},
      {"K=2 after fallback, token", Setup::link_fallback, C::claim_installer_token, false, false},
      {"K=2, link", Setup::nothing, C::incoming_link, true, true},
      {"K=2, code", Setup::nothing, C::redeem_referral_code, true, true},
      {"K=2, token", Setup::nothing, C::claim_installer_token, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    const WorkflowBinding binding = b.binding();
    testing::FixedRandomCrypto random(0x33);
    switch (k.setup) {
      case Setup::nothing: break;
      case Setup::typed_code:
        ASSERT_TRUE(workflow_stage_referral_code(*b.store, binding, "ABCDEFGH", at(10), random).ok());
        break;
      // The fallback case shares the staging below, because the mark is set on a link that is
      // already staged under the same code.
      case Setup::link_fallback:
      case Setup::staged_link:
        ASSERT_TRUE(*workflow_stage_link_code(*b.store, binding, "ABCDEFGH", std::nullopt));
        if (k.setup == Setup::link_fallback) { ASSERT_TRUE(*workflow_mark_link_fallback(*b.store, binding, "ABCDEFGH")); }
        break;
    }
    // Both values differ from what a fresh schedule sets, so the checks can tell them apart:
    // staging moves the timer to now and the attempt to 0, whereas a command that waits or changes
    // nothing leaves now + 700 and 2.
    b.st.attempt = 2;
    b.c.referral_commands_timer = b.now() + 700;
    const std::string text = k.kind == C::incoming_link          ? kLink
                             : k.kind == C::redeem_referral_code ? "ABCDEFGH"
                             : k.kind == C::claim_installer_token ? token('q')
                                                                  : "";
    auto waiter = b.take(k.kind, text, k.kind == C::claim_installer_token ? "launch_argument" : "");
    b.run();
    EXPECT_EQ(b.st.queue.empty(), k.taken);
    EXPECT_EQ(*b.c.referral_commands_timer, k.scheduled ? b.now() : b.now() + 700);
    EXPECT_EQ(b.st.attempt, k.scheduled ? 0u : 2u);
    EXPECT_EQ(b.held(), k.taken ? 0u : 1u);
    // A staged command is answered when the delivery ends.
    EXPECT_EQ(answer_of(waiter), k.taken && !k.scheduled ? "ok" : "none");
  }
}

// Code first, then the link, then the token: one per delivery.
TEST(ReferralCommands, PrecedenceOnePerDelivery) {
  Bench b;
  // The commands arrive in the reverse of their precedence, so an implementation that simply took
  // the head of the queue would stage the token first.
  auto token_waiter = b.take(CommandKind::claim_installer_token, token('q'), "launch_argument");
  auto link_waiter = b.take(CommandKind::incoming_link, kLink);
  auto code_waiter = b.take(CommandKind::redeem_referral_code, "abcdefgh");
  b.run();
  // The code was typed in lower case and is stored in upper case.
  EXPECT_EQ(b.doc().pending_code->code, "ABCDEFGH");
  EXPECT_FALSE(b.doc().pending_personal_link_code);
  EXPECT_EQ(b.c.referral_commands_timer, b.now());
  EXPECT_EQ(b.st.queue.size(), 2u);
  EXPECT_EQ(b.held(), 2u);
  b.run();  // scheduled: nothing more
  EXPECT_EQ(b.st.queue.size(), 2u);

  auto finish = [&] {
    // An armed timer would keep the next command out, so the disarming has to come before the
    // finish, and the staging call after it.
    b.c.referral_commands_timer.reset();  // the worker disarms it to run the delivery
    finish_referral_delivery(b.c, b.st, b.binding(), DeliveryEnd{});
    b.run();
  };
  finish();
  EXPECT_EQ(answer_of(code_waiter), "ok");
  EXPECT_EQ(b.doc().pending_personal_link_code, "JKLMNPQR");
  // The link is held in a field of its own and does not use up a touch.
  EXPECT_TRUE(b.doc().pending_touches.empty());
  EXPECT_EQ(b.st.queue.size(), 1u);
  // With the link still staged, finishing would re-arm the timer for it, and the token, ranked
  // last, would stay in the queue.
  ASSERT_TRUE(*workflow_consume_staged_link(*b.store, b.binding(), "JKLMNPQR"));  // the delivery took it
  finish();
  EXPECT_EQ(answer_of(link_waiter), "ok");
  ASSERT_EQ(b.doc().pending_touches.size(), 1u);
  EXPECT_EQ(b.doc().pending_touches[0].installer_handoff, "launch_argument");
  EXPECT_TRUE(b.st.queue.empty());
  EXPECT_EQ(b.held(), 0u);
  // The token is staged but its own delivery has not ended, so its waiter still waits, although
  // the queue and the held count are empty.
  EXPECT_EQ(answer_of(token_waiter), "none");
}

// Every answer a waiting caller can get from staging, with what happens to the
// command and the failure word.
TEST(ReferralCommands, WaiterAnswers) {
  struct Case {
    std::string name;
    std::function<void(Bench&)> before;
    CommandKind kind;
    std::string text;
    std::string answer;
    std::size_t left_queued;
    std::optional<std::string> word;
    std::vector<std::string> modules{"sdk", "referrals"};
    bool bootstrapped = true;
  };
  using C = CommandKind;
  // Two groups differ in what happens to the command. With the configuration expired or absent it
  // stays queued and only its caller is sent away; in the other rows it is dropped with the
  // answer. The failure word is set for a changed identity and for refusals by the staging itself,
  // not for configuration, module, bootstrap or clock refusals.
  const Case cases[] = {
      {"identity changed", [](Bench& b) { b.c.installation->key_thumbprint = "another"; }, C::redeem_referral_code,
       "ABCDEFGH", "not_ready installation identity changed", 0, "command_failure"},
      {"installation ID appeared since",
       [](Bench& b) { b.st.queue.back().installation_id.reset(); }, C::redeem_referral_code, "ABCDEFGH",
       "not_ready installation identity changed", 0, "command_failure"},
      {"configuration expired", [](Bench& b) { b.clock->advance(3'600'000); }, C::redeem_referral_code, "ABCDEFGH",
       "not_ready SDK configuration is unavailable or expired", 1, std::nullopt},
      {"configuration absent", [](Bench& b) { b.c.config.state.reset(); }, C::continue_without_referral_code, "",
       "not_ready SDK configuration is unavailable or expired", 1, std::nullopt},
      {"sdk off", nullptr, C::redeem_referral_code, "ABCDEFGH", "module_disabled sdk", 0, std::nullopt, {"referrals"}},
      {"referrals off", nullptr, C::incoming_link, kLink, "module_disabled referrals", 0, std::nullopt, {"sdk"}},
      {"not bootstrapped", nullptr, C::redeem_referral_code, "ABCDEFGH",
       "not_ready installation has not been bootstrapped", 0, std::nullopt, {"sdk", "referrals"}, false},
      {"wall clock past 9999",
       [](Bench& b) {
         // The expiry is moved to the far end first, otherwise the clock jump would expire the
         // configuration and give that answer instead. The time set next is one millisecond past
         // kLatestStagingWallMs.
         b.c.config.state->held->expires_at_wall_ms = std::numeric_limits<std::uint64_t>::max();
         b.clock->set_wall(253'402'300'800'000);
       },
       C::redeem_referral_code,
       "ABCDEFGH", "internal", 0, std::nullopt},
      {"untrusted link", nullptr, C::incoming_link, "https://elsewhere.test/r/JKLMNPQR",
       "invalid_argument incoming referral link origin is not trusted", 0, "command_failure"},
      {"code conflict",
       [](Bench& b) {
         // Another code is already pending, and a different one must not replace it.
         testing::FixedRandomCrypto random(1);
         ASSERT_TRUE(workflow_stage_referral_code(*b.store, b.binding(), "JKLMNPQR", at(1), random).ok());
       },
       C::redeem_referral_code, "ABCDEFGH", "not_ready a different referral code is already awaiting delivery", 0,
       "command_failure"},
      {"touch queue full",
       [](Bench& b) {
         // Letters a to h give eight distinct touches, which fill the queue; the token of z would
         // be the ninth.
         for (char t = 'a'; t < 'a' + 8; ++t)
           ASSERT_TRUE(*workflow_stage_installer_token(*b.store, b.binding(), InstallerHandoff{token(t), {}}));
       },
       C::claim_installer_token, token('z'), "queue_full", 0, "command_failure"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b(0, k.modules, k.bootstrapped);
    auto waiter = b.take(k.kind, k.text);
    // Runs after the command was queued and before it is staged, so the change falls into the time
    // the command spends waiting.
    if (k.before) k.before(b);
    b.run();
    EXPECT_EQ(answer_of(waiter), k.answer);
    EXPECT_EQ(b.st.queue.size(), k.left_queued);
    EXPECT_EQ(b.held(), k.left_queued);
    // The kept command has lost its waiter, because the caller was already answered and must not
    // be answered a second time.
    if (k.left_queued != 0) { EXPECT_EQ(b.st.queue.front().waiter, nullptr); }
    EXPECT_EQ(b.st.last_failure_code, k.word);
    EXPECT_FALSE(b.c.referral_commands_timer);
    EXPECT_TRUE(b.st.delivery_waiters.empty());
  }
}

// A duplicate that changes nothing is answered at once, unless a typed code
// still waits or a continue was staged.
TEST(ReferralCommands, NothingNewIsAnsweredAtOnce) {
  struct Case {
    std::string name;
    bool typed_code;
    bool continue_taken;
    bool waits;
  };
  // In the second and third rows there is still something to deliver, so the caller waits for that
  // delivery's outcome, and the timer is armed exactly in those rows.
  const Case cases[] = {{"nothing pending", false, false, false},
                        {"typed code pending", true, false, true},
                        {"continue staged", false, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    testing::FixedRandomCrypto random(2);
    // No timer is armed here, so the pending code does not hold the continue back as it does in
    // AdmissionLevelByRank.
    if (k.typed_code) { ASSERT_TRUE(workflow_stage_referral_code(*b.store, b.binding(), "ABCDEFGH", at(1), random).ok()); }
    b.st.continue_taken = k.continue_taken;
    auto waiter = b.take(CommandKind::continue_without_referral_code);
    b.run();
    EXPECT_EQ(answer_of(waiter), k.waits ? "none" : "ok");
    EXPECT_EQ(b.c.referral_commands_timer.has_value(), k.waits);
    EXPECT_EQ(b.held(), 0u);
  }
}

// A store that fails the write: the entry goes back to the head without its
// waiter, a retry is scheduled, and the next call stages it.
TEST(ReferralCommands, FailingStorePutsTheEntryBack) {
  Bench b;
  b.fail_writes();
  auto link_waiter = b.take(CommandKind::incoming_link, kLink);
  auto code_waiter = b.take(CommandKind::redeem_referral_code, "ABCDEFGH");
  b.run();
  // The caller is told at once that a retry is pending, while the command itself is kept and needs
  // no second call.
  EXPECT_EQ(answer_of(code_waiter), "not_ready referral delivery is awaiting retry");
  ASSERT_EQ(b.st.queue.size(), 2u);
  // The code is at the head although it arrived after the link: putting back goes to the front,
  // not to the place it came from.
  EXPECT_EQ(b.st.queue.front().kind, CommandKind::redeem_referral_code);
  EXPECT_EQ(b.st.queue.front().waiter, nullptr);
  EXPECT_EQ(b.held(), 2u);
  EXPECT_EQ(b.st.last_failure_code, "command_failure");
  EXPECT_EQ(b.st.attempt, 1u);
  EXPECT_EQ(b.c.referral_commands_timer, b.now() + 500);
  EXPECT_FALSE(b.doc().pending_code);

  b.run();  // the code jumps the pending retry; the link then waits
  EXPECT_EQ(b.doc().pending_code->code, "ABCDEFGH");
  // Successful staging replaces the 500 ms retry by a delivery due now and sets the failed
  // attempts back to 0.
  EXPECT_EQ(b.c.referral_commands_timer, b.now());
  EXPECT_EQ(b.st.attempt, 0u);
  ASSERT_EQ(b.st.queue.size(), 1u);
  EXPECT_EQ(b.st.queue.front().kind, CommandKind::incoming_link);
  EXPECT_EQ(answer_of(link_waiter), "none");
  EXPECT_EQ(b.held(), 1u);
}

SafeRouteDelivery route(char c) {
  return SafeRouteDelivery{.delivery_id = "rte_" + std::string(64, c), .name = "open", .parameters = {{"a", "1"}}};
}

// Plants a workflow with evidence, an activation time and safe routes.
void plant_evidence(Bench& b, std::vector<SafeRouteDelivery> routes) {
  // Starts from an empty workflow and replaces whatever is stored, so a second call in one test
  // leaves nothing of the first. The activation time is planted because a reset has to keep it.
  PersistedWorkflow w = workflow_empty(b.binding());
  w.pending_personal_link_code = "JKLMNPQR";
  w.activation_time = "2026-01-01T00:00:00Z";
  w.pending_safe_routes = std::move(routes);
  ASSERT_TRUE(workflow_store(*b.store, w).ok());
}

TEST(ReferralCommands, PublishesSafeRoutesOnChange) {
  Bench b;
  plant_evidence(b, {route('a'), route('b')});
  referral_publish_workflow_state(b.c, b.st);
  EXPECT_EQ(b.shared([](const RuntimeState& s) { return s.safe_routes; }),
            (std::vector<SafeRouteDelivery>{route('a'), route('b')}));
  EXPECT_EQ(b.c.pending_change_bits, kChangeSafeRoutes);
  const std::uint64_t counter = b.shared([](const RuntimeState& s) { return s.change_counter; });
  // The bits collect until they are cleared, so without this the unchanged second publication
  // could not be told from the first.
  b.c.pending_change_bits = 0;
  referral_publish_workflow_state(b.c, b.st);  // the same list
  EXPECT_EQ(b.c.pending_change_bits, 0u);
  EXPECT_EQ(b.shared([](const RuntimeState& s) { return s.change_counter; }), counter);

  // The delivery ID stays the same and one parameter changes, so comparing IDs alone would miss
  // this change.
  SafeRouteDelivery changed = route('b');
  changed.parameters["a"] = "2";
  plant_evidence(b, {route('a'), changed});
  referral_publish_workflow_state(b.c, b.st);
  EXPECT_EQ(b.c.pending_change_bits, kChangeSafeRoutes);
  EXPECT_EQ(b.shared([](const RuntimeState& s) { return s.safe_routes; })[1], changed);
}

TEST(ReferralCommands, OwedDiscardResetsAndPublishesEmpty) {
  Bench b;
  plant_evidence(b, {route('a')});
  // Publishing the route first gives the failing reset below a non-empty list to take back.
  referral_publish_workflow_state(b.c, b.st);
  b.c.pending_change_bits = 0;

  b.st.discard_owed = true;
  b.fail_writes();
  const std::optional<WorkflowError> failed = run_owed_referral_discard(b.c, b.st);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, K::store_failed);
  EXPECT_TRUE(b.st.discard_owed);
  EXPECT_EQ(b.st.last_failure_code, "command_failure");
  EXPECT_EQ(b.doc().pending_personal_link_code, "JKLMNPQR");
  // Published empty while the reset is owed.
  EXPECT_TRUE(b.shared([](const RuntimeState& s) { return s.safe_routes; }).empty());
  EXPECT_EQ(b.c.pending_change_bits, kChangeSafeRoutes);

  // The next command retries the reset first, then stages.
  auto waiter = b.take(CommandKind::redeem_referral_code, "ABCDEFGH");
  // Only one write was set to fail, so this time the reset succeeds. It clears its failure word,
  // and the code is then staged into the reset workflow: the old link and the routes are gone, the
  // activation time remains.
  b.run();
  EXPECT_FALSE(b.st.discard_owed);
  EXPECT_EQ(b.st.last_failure_code, std::nullopt);
  const PersistedWorkflow after = b.doc();
  EXPECT_FALSE(after.pending_personal_link_code);
  EXPECT_TRUE(after.pending_safe_routes.empty());
  EXPECT_EQ(after.activation_time, "2026-01-01T00:00:00Z");
  EXPECT_EQ(after.pending_code->code, "ABCDEFGH");
  EXPECT_EQ(answer_of(waiter), "none");
  EXPECT_EQ(b.c.referral_commands_timer, b.now());
}

TEST(ReferralCommands, OwedDiscardFailingAgainRequeues) {
  Bench b;
  plant_evidence(b, {});
  b.st.discard_owed = true;
  b.fail_writes(true);
  auto waiter = b.take(CommandKind::redeem_referral_code, "ABCDEFGH");
  // The reset comes before staging, so while it keeps failing the command cannot enter the
  // workflow. It goes back into the queue, its caller is answered, and the first retry is due
  // after 500 ms.
  b.run();
  EXPECT_TRUE(b.st.discard_owed);
  ASSERT_EQ(b.st.queue.size(), 1u);
  EXPECT_EQ(answer_of(waiter), "not_ready referral delivery is awaiting retry");
  EXPECT_EQ(b.c.referral_commands_timer, b.now() + 500);
}

TEST(ReferralCommands, OwedDiscardWithoutBindingIsDropped) {
  Bench b(0, {"sdk", "referrals"}, false);
  b.st.discard_owed = true;
  b.st.last_failure_code = "command_failure";
  // With no binding there is no workflow to reset, so the debt and its failure word are dropped
  // and no failure is returned.
  EXPECT_FALSE(run_owed_referral_discard(b.c, b.st));
  EXPECT_FALSE(b.st.discard_owed);
  EXPECT_FALSE(b.st.last_failure_code);
}

std::string startup_state(Bench& b) {
  return b.shared([](const RuntimeState& s) { return snapshot_startup_state(s); });
}

TEST(ReferralFinish, ExplicitCodeBlocksStartup) {
  Bench b;
  auto waiter = std::make_shared<CommandWaiter>();
  b.st.delivery_waiters = {waiter};
  // Both are set to other than their defaults, to show that this ending clears them like any
  // finished delivery.
  b.st.attempt = 3;
  b.st.continue_taken = true;
  finish_referral_delivery(b.c, b.st, b.binding(), DeliveryEnd{.outcome = DeliveryOutcome::explicit_code_required});
  // The delivery itself ended, yet the waiting caller hears a failure, because the user still has
  // to enter a code.
  EXPECT_EQ(answer_of(waiter), "not_ready explicit referral code entry is required");
  EXPECT_EQ(b.block_reason(), "explicit_code_fallback_required");
  EXPECT_NE(startup_state(b).find("awaiting_referral_evidence"), std::string::npos) << startup_state(b);
  EXPECT_NE(startup_state(b).find("explicit_code_fallback_required"), std::string::npos);
  EXPECT_EQ(b.st.attempt, 0u);
  EXPECT_FALSE(b.st.continue_taken);
  EXPECT_NE(b.c.pending_change_bits & kChangeStartupState, 0u);
  EXPECT_TRUE(b.identity->recorded.empty());
}

TEST(ReferralFinish, ContinueClearsTheBlockBeforeAnyDelivery) {
  Bench b;
  finish_referral_delivery(b.c, b.st, b.binding(), DeliveryEnd{.outcome = DeliveryOutcome::explicit_code_required});
  b.c.pending_change_bits = 0;
  // A link on fallback gives the continue something to change. With nothing pending it would be
  // answered at once, and no delivery would be scheduled.
  ASSERT_TRUE(*workflow_stage_link_code(*b.store, b.binding(), "JKLMNPQR", std::nullopt));
  ASSERT_TRUE(*workflow_mark_link_fallback(*b.store, b.binding(), "JKLMNPQR"));
  auto waiter = b.take(CommandKind::continue_without_referral_code);
  b.run();
  // Staging alone lifts the block, in the worker's state and in the shared one; the caller still
  // waits for the delivery.
  EXPECT_FALSE(b.block_reason());
  EXPECT_FALSE(b.st.block_word);
  EXPECT_TRUE(b.st.continue_taken);
  EXPECT_EQ(b.c.pending_change_bits, kChangeStartupState);
  EXPECT_EQ(b.c.referral_commands_timer, b.now());
  EXPECT_EQ(answer_of(waiter), "none");
}

TEST(ReferralFinish, FailedActivationRecordRetries) {
  Bench b;
  finish_referral_delivery(b.c, b.st, b.binding(), DeliveryEnd{.outcome = DeliveryOutcome::explicit_code_required});
  b.identity->fail = true;
  auto waiter = std::make_shared<CommandWaiter>();
  b.st.delivery_waiters = {waiter};
  AttributionDecision decision;
  decision.installation_id = kCommandsInstallationId;
  finish_referral_delivery(b.c, b.st, b.binding(),
                           DeliveryEnd{.decision = decision, .activation_time = at(1'767'225'600)});
  // The recorded time is the one the run pinned, 1,767,225,600 s, not the clock's current time.
  EXPECT_EQ(b.identity->recorded, std::vector<std::string>{"2026-01-01T00:00:00Z"});
  EXPECT_EQ(answer_of(waiter), "not_ready referral delivery is awaiting retry");
  EXPECT_EQ(b.st.last_failure_code, "command_failure");
  // The block set at the start of the test outlives the failed record: the delivery counts as
  // failed and is to be retried, so it must not lift anything yet.
  EXPECT_EQ(b.st.block_word, "explicit_code_fallback_required");
  EXPECT_EQ(b.block_reason(), "explicit_code_fallback_required");
  EXPECT_EQ(b.c.referral_commands_timer, b.now() + 500);
}

// The delivery that activated the installation publishes the identity again;
// one that found it activated does not.
TEST(ReferralFinish, ActivationRepublishesTheIdentityOnce) {
  for (const bool was_activated : {false, true}) {
    SCOPED_TRACE(was_activated);
    Bench b;
    // Set after the bench has published the identity, so the shared copy holds no activation. A
    // second publication would make 2025-06-01 appear there.
    if (was_activated) b.c.installation->activated_at = "2025-06-01T00:00:00Z";
    auto waiter = std::make_shared<CommandWaiter>();
    b.st.delivery_waiters = {waiter};
    b.st.last_failure_code = "api_retryable";
    AttributionDecision decision;
    decision.installation_id = kCommandsInstallationId;
    finish_referral_delivery(b.c, b.st, b.binding(),
                             DeliveryEnd{.decision = decision, .activation_time = at(1'767'225'600),
                                         .was_activated = was_activated});
    EXPECT_EQ(answer_of(waiter), "ok");
    EXPECT_FALSE(b.st.last_failure_code);
    const std::optional<std::string> published =
        b.shared([](const RuntimeState& s) { return s.identity.activated_at; });
    EXPECT_EQ(published, was_activated ? std::nullopt : std::optional<std::string>("2026-01-01T00:00:00Z"));
    EXPECT_EQ(b.c.installation->activated_at, was_activated ? "2025-06-01T00:00:00Z" : "2026-01-01T00:00:00Z");
  }
}

// A finished delivery re-arms for a staged link that still has room.
TEST(ReferralFinish, StagedLinkRearmsTheDelivery) {
  struct Case {
    std::string name;
    std::size_t touches;
    std::vector<std::string> modules;
    bool armed;
  };
  // A staged link needs one place among the touches: seven leave room for it as the eighth, and
  // eight leave none, so re-arming would lead to a delivery that cannot place it.
  const Case cases[] = {
      {"link, no touches", 0, {"sdk", "referrals"}, true},
      {"link, seven touches", 7, {"sdk", "referrals"}, true},
      {"link, eight touches", 8, {"sdk", "referrals"}, false},
      {"referrals off", 0, {"sdk"}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b(0, k.modules);
    ASSERT_TRUE(*workflow_stage_link_code(*b.store, b.binding(), "JKLMNPQR", std::nullopt));
    for (std::size_t i = 0; i < k.touches; ++i)
      ASSERT_TRUE(*workflow_stage_installer_token(*b.store, b.binding(),
                                                  InstallerHandoff{token(static_cast<char>('a' + i)), {}}));
    finish_referral_delivery(b.c, b.st, b.binding(), DeliveryEnd{});
    EXPECT_EQ(b.c.referral_commands_timer.has_value(), k.armed);
  }
}

// A workflow the library cannot use: staging answers storage or newer_schema
// and leaves the file alone; a delivery that meets it stores the error, and
// the command gate refuses later commands until a delivery finishes.
TEST(ReferralCommands, UnusableWorkflow) {
  struct Case {
    std::string name;
    std::string planted;
    std::string answer;
  };
  const Case cases[] = {
      {"newer schema", R"({"schema_version":2})", "newer_schema"},
      {"unreadable", R"({"schema_version":1,"bootstrap_generation":7})", "storage"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    ASSERT_TRUE(b.store->write(kWorkflowDocumentName, Bytes(k.planted.begin(), k.planted.end())).ok());
    auto waiter = b.take(CommandKind::redeem_referral_code, "ABCDEFGH");
    b.run();
    EXPECT_EQ(answer_of(waiter), k.answer);
    EXPECT_TRUE(b.st.queue.empty());
    EXPECT_EQ(b.bytes(), k.planted);

    // The delivery meets it too.
    const RunContext context{.binding = b.binding(), .trusted_origin = "https://r.example.test", .now = at(1)};
    // Starting a run meets the same document and fails; passing that error to the retry function
    // is what stores it in the shared state, where the command gate finds it.
    auto run = workflow_run_start(*b.store, *b.c.host.crypto, context, StartupReferralEvidence{});
    ASSERT_FALSE(run.ok());
    schedule_referral_retry(b.c, b.st, run.failure());
    EXPECT_EQ(b.bytes(), k.planted);
    // Called without a wait, so the answer comes from the gate itself, before anything is queued
    // for the worker.
    EXPECT_EQ(describe(runtime_continue_without_referral_code(*b.c.shared, std::nullopt)), k.answer);
    EXPECT_FALSE(b.c.referral_commands_timer);

    // Repaired by hand: the next finished delivery lifts the refusal.
    ASSERT_TRUE(b.store->remove(kWorkflowDocumentName).ok());
    ASSERT_TRUE(workflow_load_or_create(*b.store, b.binding()).ok());
    // Replacing the document is not enough, since the gate looks at the stored error; the finished
    // delivery clears that.
    finish_referral_delivery(b.c, b.st, b.binding(), DeliveryEnd{});
    EXPECT_EQ(describe(runtime_continue_without_referral_code(*b.c.shared, std::nullopt)), "ok");
  }
}

TEST(ReferralCommands, FailHeldAnswersEveryWaiterOnce) {
  Bench b;
  auto staged = b.take(CommandKind::redeem_referral_code, "ABCDEFGH");
  auto queued = b.take(CommandKind::incoming_link, kLink);
  // Stages the code and leaves the link queued, so one waiter is held by the delivery and the
  // other by its queue entry, the two places that have to be covered.
  b.run();
  ASSERT_EQ(b.st.delivery_waiters.size(), 1u);
  fail_held_referral_commands(b.c, b.st, SdkError::of(SdkErrorKind::shutdown));
  EXPECT_EQ(answer_of(staged), "shutdown");
  EXPECT_EQ(answer_of(queued), "shutdown");
  EXPECT_TRUE(b.st.delivery_waiters.empty());
  ASSERT_EQ(b.st.queue.size(), 1u);
  EXPECT_EQ(b.st.queue.front().waiter, nullptr);
  // The waiters were released when they were answered, so the delivery that ends afterwards has
  // nobody left to answer and the shutdown answer stands.
  finish_referral_delivery(b.c, b.st, b.binding(), DeliveryEnd{});
  EXPECT_EQ(answer_of(staged), "shutdown");
}

}  // namespace
}  // namespace mivo
