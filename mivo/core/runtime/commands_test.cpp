/*
 * Pins down which commands and views are refused, with what kind and text, and what an accepted
 * command leaves behind for the worker. The table tests open a runtime state fully, alter what the
 * case is about, make one call and compare its result, flattened to a string, with the expected
 * one. No worker runs here, so queue entries, the wake flag and waiters stay where the call put
 * them, and a test plays the worker by completing a waiter itself. Reading the wake flag also
 * clears it, so the order of those checks matters. The last test moves a fake clock by hand to end
 * a wait without real delay.
 */
#include "mivo/core/runtime/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "mivo/core/runtime/runtime.h"
#include "mivo/core/runtime/worker.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;

// A clock whose two readings the test sets apart.
class TwoReadingClock final : public HostClock {
 public:
  // The fields are filled by position: boot name, then wall, then monotonic. Both readings are
  // plain integers, so swapping them would still compile and would measure each against the
  // other's deadline.
  ClockReading now() const override { return {std::string("boot-1"), wall.load(), monotonic.load()}; }
  // The two start values lie far apart on purpose of the gate cases: compared with the wall
  // reading, the monotonic deadline of 1,001,000 would look long past, and compared with the
  // monotonic reading, the wall deadline would look far off. A mix-up of the two therefore changes
  // a result.
  std::atomic<std::uint64_t> wall{1'700'000'000'000};
  std::atomic<std::uint64_t> monotonic{1'000'000};
};

// Flattens a result so that one string comparison covers success, kind and text. A refusal becomes
// the kind's number, a space and the text; with an empty text the space remains at the end.
std::string describe(const Checked<void, SdkError>& r) {
  if (r.ok()) return "ok";
  return std::to_string(static_cast<int>(r.failure().kind())) + " " + r.failure().text();
}

// A bootstrapped, activated, ready runtime with a fresh configuration and
// every module on.
void open_everything(RuntimeState& s, const TwoReadingClock& clock) {
  // Queued referral commands carry this ID, and clearing it is how the cases make a runtime that
  // has not been bootstrapped.
  s.identity.installation_id = "ins_1";
  s.identity.key_thumbprint = "thumb";
  s.identity.activated_at = "2026-01-01T00:00:00Z";
  s.identity.personal_link = "https://r.example.test/r/ABCDEFGH";
  s.identity.referral_code = "ABCDEFGH";
  // Both deadlines lie exactly 1000 ahead, so a case that adds 1000 to one reading lands on the
  // deadline itself: 1,000,000 + 1000 = 1,001,000. That already counts as expired, and one of the
  // two deadlines is enough for the refusal.
  s.config_monotonic_deadline_ms = clock.monotonic + 1000;
  s.config_wall_deadline_ms = clock.wall + 1000;
  s.modules = {.sdk = SdkSwitch::on, .referrals = true, .event_ingestion = true, .activity = true,
               .campaign_share_assets = true};
  s.ready = true;
}

// These are the prefixes that describe() and describe_text() produce, with the number taken from
// the enum so that renumbering the kinds breaks no case. Used alone, a constant stands for a
// refusal with an empty text; otherwise the expected text is appended. The closing space belongs
// to the format and must stay.
const std::string kShutdown = std::to_string(static_cast<int>(SdkErrorKind::shutdown)) + " ";
const std::string kNotReady = std::to_string(static_cast<int>(SdkErrorKind::not_ready)) + " ";
const std::string kDisabled = std::to_string(static_cast<int>(SdkErrorKind::module_disabled)) + " ";
const std::string kInvalid = std::to_string(static_cast<int>(SdkErrorKind::invalid_argument)) + " ";
const std::string kQueueFull = std::to_string(static_cast<int>(SdkErrorKind::queue_full)) + " ";
const std::string kTimeout = std::to_string(static_cast<int>(SdkErrorKind::timeout)) + " ";

// Since a row departs from the open state in one respect, its result shows that one check and says
// little about which refusal wins when several apply. The rows that expect "ok" matter as much as
// the refusals: the referrals gate passes before activation and before the runtime is ready, and
// the activated gate ignores the referrals module.
TEST(CommandGate, Matrix) {
  struct Case {
    std::string name;
    GateKind kind;
    // Gets the clock as well as the state, because the two deadline rows move a reading forward
    // and leave the deadlines alone.
    std::function<void(RuntimeState&, TwoReadingClock&)> change;
    std::string want;
  };
  // A missing deadline is treated like an expired one: the "no configuration" row removes just the
  // wall deadline and gets the same text. The switch value for no configuration gives that text
  // too, with kind not_ready, whereas a switch that is off gives module_disabled and the name
  // "sdk".
  const Case cases[] = {
      {"open, event", GateKind::event_ingestion, [](RuntimeState&, TwoReadingClock&) {}, "ok"},
      {"stopping", GateKind::referrals, [](RuntimeState& s, TwoReadingClock&) { s.stopping = true; }, kShutdown},
      {"fatal", GateKind::referrals, [](RuntimeState& s, TwoReadingClock&) { s.fatal_error = SdkError::of(SdkErrorKind::newer_schema); }, std::to_string(static_cast<int>(SdkErrorKind::newer_schema)) + " "},
      {"not bootstrapped", GateKind::referrals, [](RuntimeState& s, TwoReadingClock&) { s.identity.installation_id.reset(); }, kNotReady + "installation has not been bootstrapped"},
      {"monotonic deadline reached alone", GateKind::referrals, [](RuntimeState&, TwoReadingClock& c) { c.monotonic += 1000; }, kNotReady + "SDK configuration is unavailable or expired"},
      {"wall deadline reached alone", GateKind::referrals, [](RuntimeState&, TwoReadingClock& c) { c.wall += 1000; }, kNotReady + "SDK configuration is unavailable or expired"},
      {"no configuration", GateKind::referrals, [](RuntimeState& s, TwoReadingClock&) { s.config_wall_deadline_ms.reset(); }, kNotReady + "SDK configuration is unavailable or expired"},
      {"sdk off", GateKind::referrals, [](RuntimeState& s, TwoReadingClock&) { s.modules.sdk = SdkSwitch::off; }, kDisabled + "sdk"},
      {"sdk without configuration", GateKind::referrals, [](RuntimeState& s, TwoReadingClock&) { s.modules.sdk = SdkSwitch::no_configuration; }, kNotReady + "SDK configuration is unavailable or expired"},
      {"referrals off", GateKind::referrals, [](RuntimeState& s, TwoReadingClock&) { s.modules.referrals = false; }, kDisabled + "referrals"},
      {"event_ingestion off", GateKind::event_ingestion, [](RuntimeState& s, TwoReadingClock&) { s.modules.event_ingestion = false; }, kDisabled + "event_ingestion"},
      {"activity off", GateKind::activity, [](RuntimeState& s, TwoReadingClock&) { s.modules.activity = false; }, kDisabled + "activity"},
      {"campaign off", GateKind::campaign_share_assets, [](RuntimeState& s, TwoReadingClock&) { s.modules.campaign_share_assets = false; }, kDisabled + "campaign_share_assets"},
      {"not activated", GateKind::event_ingestion, [](RuntimeState& s, TwoReadingClock&) { s.identity.activated_at.reset(); }, kNotReady + "installation is awaiting referral evidence"},
      {"not activated, referrals", GateKind::referrals, [](RuntimeState& s, TwoReadingClock&) { s.identity.activated_at.reset(); }, "ok"},
      {"not ready", GateKind::activity, [](RuntimeState& s, TwoReadingClock&) { s.ready = false; }, kNotReady + "SDK runtime is initializing"},
      {"not ready, referrals", GateKind::referrals, [](RuntimeState& s, TwoReadingClock&) { s.ready = false; }, "ok"},
      {"activated gate, not activated", GateKind::activated, [](RuntimeState& s, TwoReadingClock&) { s.identity.activated_at.reset(); }, kNotReady + "installation is awaiting referral evidence"},
      {"activated gate, referrals off", GateKind::activated, [](RuntimeState& s, TwoReadingClock&) { s.modules.referrals = false; }, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock and state are made anew for each row, since some rows advance the clock or clear
    // identity fields and would otherwise spoil the rows after them.
    TwoReadingClock clock;
    RuntimeState state;
    // Must come before the row's change: it computes the deadlines from the clock and overwrites
    // identity, modules and readiness, so in the other order a row would lose its effect.
    open_everything(state, clock);
    c.change(state, clock);
    // The gate expects its caller to hold the state lock. Here the state is a local object that no
    // other thread can reach, so there is no lock to take.
    const std::string got = describe(command_gate(state, clock, c.kind));
    EXPECT_EQ(got, c.want);
  }
}

struct Shared {
  // Stays above `shared`: members are initialised in the order of declaration, and the initialiser
  // of `shared` copies this pointer. The test keeps its own typed pointer so that the readings can
  // still be set.
  std::shared_ptr<TwoReadingClock> clock = std::make_shared<TwoReadingClock>();
  RuntimeShared shared{clock, std::make_shared<testing::FixedRandomCrypto>(0), nullptr};
  Shared() { open_everything(shared.state, *clock); }
  // Takes the state lock itself, so a caller ends its own locked block first.
  std::size_t queued() {
    std::lock_guard lock(shared.state_lock);
    return shared.state.commands.size();
  }
  // Returns the wake flag and clears it in one step under the lock. The answer therefore covers
  // what happened since the previous call, and a second call in a row gives false unless something
  // has woken the worker in between.
  bool woken() {
    std::lock_guard lock(shared.state_lock);
    return std::exchange(shared.state.wake, false);
  }
};

// Code checks work on a trimmed, upper-cased reading of the text. "abcdef" followed by U+FB06 is
// accepted because that one character has the upper case "ST": six letters plus two make the eight
// required. "ABCDEFGI" also has eight letters but is refused for the I. For the customer user ID,
// an absent value and an empty one differ: absent clears the ID and works even before bootstrap,
// empty is an invalid argument. The ID containing NUL is built with an explicit length, or it
// would end at "a".
TEST(Commands, EdgeCases) {
  // The valid tail of a delivery ID, 64 lower-case hex digits after "rte_". The neighbouring rows
  // use 63 digits and upper-case digits, and both are refused. Lambdas in the table refer to this
  // string, so it has to outlive them.
  const std::string kHex(64, 'a');
  struct Case {
    std::string name;
    // Runs on the opened state with the state lock held, so it must not call anything that takes
    // that lock.
    std::function<void(RuntimeState&)> before;
    std::function<Checked<void, SdkError>(RuntimeShared&)> call;
    std::string want;
    // True stands for exactly one new entry and a woken worker, false for neither.
    bool queued;
  };
  // Gives back a setup step that runs later, so the count and kind are captured by value;
  // references to the parameters would dangle by then.
  const auto fill = [](std::size_t n, CommandKind kind) {
    return [n, kind](RuntimeState& s) {
      // Pushes straight into the queue without touching the wake flag, so a wake seen afterwards
      // comes from the call being tested.
      for (std::size_t i = 0; i < n; ++i) s.commands.push_back(QueuedCommand{.kind = kind});
    };
  };
  const auto none = [](RuntimeState&) {};
  // Two limits of 64 apply and answer differently. The whole queue counts entries of whatever kind
  // and refuses with queue_full. Referral commands are counted as queued plus held by the worker
  // and refuse with not_ready: 63 held and 1 queued make 64, so the next is refused, while 63
  // queued and none held leave room for one more. The bare QueuedCommand{} counts as a referral
  // command in that sum.
  const Case cases[] = {
      {"code in lower case with blanks", none, [](RuntimeShared& r) { return runtime_redeem_referral_code(r, " abcdefgh\t", std::nullopt); }, "ok", true},
      {"code with a ligature whose upper case is ASCII", none, [](RuntimeShared& r) { return runtime_redeem_referral_code(r, "abcdef\uFB06", std::nullopt); }, "ok", true},
      {"code with I", none, [](RuntimeShared& r) { return runtime_redeem_referral_code(r, "ABCDEFGI", std::nullopt); }, kInvalid + "referral code must be eight checksum-alphabet characters", false},
      {"64 entries refuse a referral command", fill(64, CommandKind::set_customer_user_id), [](RuntimeShared& r) { return runtime_continue_without_referral_code(r, std::nullopt); }, kQueueFull, false},
      {"64 held referral commands", [](RuntimeState& s) { s.referral_commands_held = 64; }, [](RuntimeShared& r) { return runtime_continue_without_referral_code(r, std::nullopt); }, kNotReady + "referral command queue is full or stopping", false},
      {"63 held and 1 queued", [](RuntimeState& s) { s.referral_commands_held = 63; s.commands.push_back(QueuedCommand{}); }, [](RuntimeShared& r) { return runtime_claim_installer_token(r, "tok", "store", std::nullopt); }, kNotReady + "referral command queue is full or stopping", false},
      {"63 referral commands queued", fill(63, CommandKind::redeem_referral_code), [](RuntimeShared& r) { return runtime_continue_without_referral_code(r, std::nullopt); }, "ok", true},
      {"delivery ID lower hex", none, [&](RuntimeShared& r) { return runtime_acknowledge_safe_route(r, "rte_" + kHex); }, "ok", true},
      {"delivery ID upper hex", none, [](RuntimeShared& r) { return runtime_acknowledge_safe_route(r, "rte_" + std::string(64, 'A')); }, kInvalid + "safe route delivery ID is invalid", false},
      {"delivery ID short", none, [](RuntimeShared& r) { return runtime_acknowledge_safe_route(r, "rte_" + std::string(63, 'a')); }, kInvalid + "safe route delivery ID is invalid", false},
      {"acknowledgement with referrals off", [](RuntimeState& s) { s.modules.referrals = false; }, [&](RuntimeShared& r) { return runtime_acknowledge_safe_route(r, "rte_" + kHex); }, kDisabled + "referrals", false},
      {"customer ID of 256 bytes", none, [](RuntimeShared& r) { return runtime_set_customer_user_id(r, std::string(256, 'c')); }, "ok", true},
      {"customer ID of 257 bytes", none, [](RuntimeShared& r) { return runtime_set_customer_user_id(r, std::string(257, 'c')); }, kInvalid + "customer user ID must be 1..256 UTF-8 bytes without NUL", false},
      {"empty customer ID", none, [](RuntimeShared& r) { return runtime_set_customer_user_id(r, ""); }, kInvalid + "customer user ID must be 1..256 UTF-8 bytes without NUL", false},
      {"customer ID with NUL", none, [](RuntimeShared& r) { return runtime_set_customer_user_id(r, std::string("a\0b", 3)); }, kInvalid + "customer user ID must be 1..256 UTF-8 bytes without NUL", false},
      {"clear before bootstrap", [](RuntimeState& s) { s.identity.installation_id.reset(); }, [](RuntimeShared& r) { return runtime_set_customer_user_id(r, std::nullopt); }, "ok", true},
      {"customer ID on a full queue", fill(64, CommandKind::reset_local_state), [](RuntimeShared& r) { return runtime_set_customer_user_id(r, "c"); }, kQueueFull, false},
      {"reset on a full queue", fill(64, CommandKind::set_customer_user_id), [](RuntimeShared& r) { return runtime_reset_local_state(r, std::nullopt); }, kQueueFull, false},
      {"reset before bootstrap", [](RuntimeState& s) { s.identity.installation_id.reset(); }, [](RuntimeShared& r) { return runtime_reset_local_state(r, std::nullopt); }, "ok", true},
      {"track during a reset", [](RuntimeState& s) { s.pending_resets = 1; }, [](RuntimeShared& r) { return runtime_track(r, GateKind::event_ingestion); }, kNotReady + "durable event queue is not ready", false},
      {"track before bootstrap", [](RuntimeState& s) { s.identity.installation_id.reset(); }, [](RuntimeShared& r) { return runtime_track(r, GateKind::event_ingestion); }, kNotReady + "installation has not been bootstrapped", false},
      {"stored referral error", [](RuntimeState& s) { s.referral_error = SdkError::server("workflow_unreadable"); }, [](RuntimeShared& r) { return runtime_continue_without_referral_code(r, std::nullopt); }, std::to_string(static_cast<int>(SdkErrorKind::server)) + " workflow_unreadable", false},
      {"stopping", [](RuntimeState& s) { s.stopping = true; }, [](RuntimeShared& r) { return runtime_set_customer_user_id(r, std::nullopt); }, kShutdown, false},
      {"incoming link from the personal origin", none, [](RuntimeShared& r) { return runtime_handle_incoming_link(r, "HTTPS://R.example.test:443/c/cmp_0123456789abcdef0123456789abcdef/r/ABCDEFGH", std::nullopt); }, "ok", true},
      {"incoming link from another origin", none, [](RuntimeShared& r) { return runtime_handle_incoming_link(r, "https://evil.example.test/r/ABCDEFGH", std::nullopt); }, kInvalid + "incoming referral link origin is not trusted", false},
      {"incoming link with a query", none, [](RuntimeShared& r) { return runtime_handle_incoming_link(r, "https://r.example.test/r/ABCDEFGH?x=1", std::nullopt); }, kInvalid + "link must be an absolute HTTP(S) URL without credentials, query or fragment", false},
      {"incoming link with a bad path", none, [](RuntimeShared& r) { return runtime_handle_incoming_link(r, "https://r.example.test/x/ABCDEFGH", std::nullopt); }, kInvalid + "incoming referral link path is invalid", false},
      {"incoming link before bootstrap", [](RuntimeState& s) { s.identity.installation_id.reset(); s.identity.personal_link.reset(); }, [](RuntimeShared& r) { return runtime_handle_incoming_link(r, "https://r.example.test/r/ABCDEFGH", std::nullopt); }, kNotReady + "installation has not been bootstrapped", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shared s;
    {
      // The block ends before queued() is called, which takes the same lock.
      std::lock_guard lock(s.shared.state_lock);
      c.before(s.shared.state);
    }
    // Counted after the setup, because the filling rows begin with 63 or 64 entries: 63 must
    // become 64, and a full queue must stay at 64.
    const std::size_t before = s.queued();
    // Read without the lock, as this test has one thread.
    const std::uint64_t sequence = s.shared.state.customer_user_sequence;
    const std::string got = describe(c.call(s.shared));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(s.queued(), before + (c.queued ? 1 : 0));
    // A refused command changes nothing and wakes nothing.
    EXPECT_EQ(s.woken(), c.queued);
    if (!c.queued) {
      // A refused customer user ID must not use up a number, or the sequence would show a change
      // that never took place.
      EXPECT_EQ(s.shared.state.customer_user_sequence, sequence);
    }
  }
}

TEST(Commands, RedeemQueuesTheTextAsGiven) {
  Shared s;
  ASSERT_TRUE(runtime_redeem_referral_code(s.shared, " abcdefgh\t", std::nullopt).ok());
  // Although the check trims and upper-cases the code, the entry holds the caller's text
  // unchanged, blanks included. Whoever takes it from the queue cannot assume a normalised code.
  EXPECT_EQ(s.shared.state.commands.back().text, " abcdefgh\t");
  EXPECT_EQ(s.shared.state.commands.back().installation_id, "ins_1");
}

TEST(Commands, ZeroWaitTimesOutAndKeepsTheCommand) {
  Shared s;
  // The command is queued before the wait begins, and a zero wait accepts just an outcome that is
  // already there. With no worker to supply one, the timeout is certain and needs no real time.
  EXPECT_EQ(describe(runtime_continue_without_referral_code(s.shared, 0ns)), kTimeout);
  ASSERT_EQ(s.queued(), 1u);
  // The call has returned by now, and the slot still exists because the queue entry shares
  // ownership of it. That is what lets a late answer be written without a dangling pointer.
  std::shared_ptr<CommandWaiter> waiter = s.shared.state.commands.front().waiter;
  ASSERT_TRUE(waiter);
  // The worker may still answer; the first outcome wins.
  complete_waiter(*waiter, {});
  complete_waiter(*waiter, SdkError::of(SdkErrorKind::internal));
  // Success arrived first, so the later internal error is dropped. The wait takes the outcome out
  // of the slot, which is why it is read just once here.
  EXPECT_EQ(describe(wait_for_outcome(*waiter, 0ns)), "ok");
}

TEST(Commands, CustomerUserIdTakesEffectAtOnce) {
  Shared s;
  ASSERT_TRUE(runtime_set_customer_user_id(s.shared, "cust").ok());
  // The new ID is visible in the state as soon as the call returns, with the queued entry still
  // untouched.
  EXPECT_EQ(s.shared.state.customer_user_id, "cust");
  ASSERT_TRUE(runtime_set_customer_user_id(s.shared, std::nullopt).ok());
  EXPECT_EQ(s.shared.state.customer_user_id, std::nullopt);
  // Clearing counts as a change of its own: it is the second one and carries number 2, so an entry
  // for the earlier "cust" can be told from the newest.
  EXPECT_EQ(s.shared.state.commands.back().sequence, 2u);
}

TEST(Commands, ForegroundTwiceRequestsOnce) {
  Shared s;
  ASSERT_TRUE(runtime_app_foreground(s.shared).ok());
  EXPECT_TRUE(s.woken());
  ASSERT_TRUE(runtime_app_foreground(s.shared).ok());
  // A second foreground call with no background call between is accepted but asks for nothing. The
  // flag was cleared by the check above, so a true here could come only from this second call.
  EXPECT_FALSE(s.woken());
  ASSERT_TRUE(runtime_app_background(s.shared).ok());
  // Going to the background wakes nobody, yet it ends the foreground state, so the next foreground
  // call counts as new and wakes the worker again.
  EXPECT_FALSE(s.woken());
  ASSERT_TRUE(runtime_app_foreground(s.shared).ok());
  EXPECT_TRUE(s.woken());
}

// On success this gives the view's text itself rather than "ok"; refusals take the same form as in
// describe(), so the same prefixes serve both.
std::string describe_text(const Checked<std::string, SdkError>& r) {
  if (r.ok()) return *r;
  return std::to_string(static_cast<int>(r.failure().kind())) + " " + r.failure().text();
}

TEST(Commands, ViewsByGate) {
  struct Case {
    std::string name;
    std::function<void(RuntimeState&)> change;
    std::function<Checked<std::string, SdkError>(RuntimeShared&)> call;
    // Comparing a prefix lets the startup and diagnostic rows fix the opening of the JSON without
    // listing the fields that follow. Rows that need the full text spell it out up to the closing
    // brace.
    std::string want;  // a prefix of the text or the refusal
  };
  const auto none = [](RuntimeState&) {};
  // Clears link and code together with the ID, so that no view finds link data without an
  // installation. The privacy code row clears the ID by itself and sets a code of its own.
  const auto unbootstrapped = [](RuntimeState& s) {
    s.identity.installation_id.reset();
    s.identity.personal_link.reset();
    s.identity.referral_code.reset();
  };
  const std::string not_bootstrapped = kNotReady + "installation has not been bootstrapped";
  const Case cases[] = {
      {"startup state before bootstrap", unbootstrapped, [](RuntimeShared& r) { return runtime_get_startup_state(r); }, R"({"schema_version":1,"change_sequence":0,"state":"needs_bootstrap")"},
      {"diagnostic before bootstrap", unbootstrapped, runtime_diagnostic_snapshot, R"({"schema_version":1,"change_sequence":0,"sdk_version":"1.4.0")"},
      {"privacy code before bootstrap", [](RuntimeState& s) { s.identity.installation_id.reset(); s.privacy_support_code = "PSC"; }, runtime_privacy_support_code, "PSC"},
      {"safe routes before bootstrap", unbootstrapped, runtime_get_safe_routes, not_bootstrapped},
      {"touch before bootstrap", unbootstrapped, runtime_get_attribution_touch, not_bootstrapped},
      {"status before bootstrap", unbootstrapped, runtime_get_referral_status, not_bootstrapped},
      {"share assets before bootstrap", unbootstrapped, [](RuntimeShared& r) { return runtime_get_share_assets(r, std::nullopt); }, not_bootstrapped},
      {"safe routes", none, runtime_get_safe_routes, R"({"schema_version":1,"change_sequence":0,"routes":[]})"},
      {"status before activation", [](RuntimeState& s) { s.identity.activated_at.reset(); }, runtime_get_referral_status, kNotReady + "installation is awaiting referral evidence"},
      {"touch with referrals off", [](RuntimeState& s) { s.modules.referrals = false; }, runtime_get_attribution_touch, kDisabled + "referrals"},
      {"share assets", none, [](RuntimeShared& r) { return runtime_get_share_assets(r, std::nullopt); }, R"({"schema_version":1,"personal_link":"https://r.example.test/r/ABCDEFGH","referral_code":"ABCDEFGH","campaign_id":null,"qr_payload":"https://r.example.test/r/ABCDEFGH"})"},
      {"share assets with a campaign", [](RuntimeState& s) { s.identity.personal_link = "https://r.example.test:8443/r/ABCDEFGH"; }, [](RuntimeShared& r) { return runtime_get_share_assets(r, "cmp_0123456789abcdef0123456789abcdef"); }, R"({"schema_version":1,"personal_link":"https://r.example.test:8443/c/cmp_0123456789abcdef0123456789abcdef/r/ABCDEFGH","referral_code":"ABCDEFGH","campaign_id":"cmp_0123456789abcdef0123456789abcdef","qr_payload":"https://r.example.test:8443/c/cmp_0123456789abcdef0123456789abcdef/r/ABCDEFGH"})"},
      {"share assets with a campaign, module off", [](RuntimeState& s) { s.modules.campaign_share_assets = false; }, [](RuntimeShared& r) { return runtime_get_share_assets(r, "cmp_0123456789abcdef0123456789abcdef"); }, kDisabled + "campaign_share_assets"},
      {"share assets with a bad campaign", none, [](RuntimeShared& r) { return runtime_get_share_assets(r, "cmp_X"); }, kInvalid + "campaign must be an opaque cmp_ identifier"},
      {"share assets before activation", [](RuntimeState& s) { s.identity.activated_at.reset(); }, [](RuntimeShared& r) { return runtime_get_share_assets(r, std::nullopt); }, kNotReady + "installation has not been activated"},
      {"views while stopping", [](RuntimeState& s) { s.stopping = true; }, runtime_diagnostic_snapshot, kShutdown},
  };
  for (const Case& c : cases) {
    Shared s;
    c.change(s.shared.state);
    const std::string got = describe_text(c.call(s.shared));
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    // Views just read, so neither a result nor a refusal may wake the worker.
    EXPECT_FALSE(s.woken()) << c.name;
  }
}

TEST(Commands, WaitRunsOnTheInjectedClock) {
  // Declared before `s`, and so destroyed after it, because the shared state keeps a plain pointer
  // to this clock.
  norvale::FakeClock fake;
  Shared s;
  // Governs the waiting alone. Configuration deadlines are still measured on the host clock in
  // `s`, so advancing the fake clock cannot expire the configuration.
  s.shared.wait_clock = &fake;
  // No outcome: the wait ends when the fake clock passes the timeout.
  auto timed_out = std::async(std::launch::async, [&] { return describe(runtime_reset_local_state(s.shared, 30s)); });
  // Time may move only once the other thread has its timer on the fake clock. Advanced earlier,
  // the 30 s would count from the later moment, and 29 s + 1 s would not reach the end.
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(29s);
  // At 29 s of 30 s the call must still be waiting. The status `timeout` belongs to the future and
  // means "not finished"; it is not the SDK's timeout.
  EXPECT_EQ(timed_out.wait_for(0s), std::future_status::timeout);
  // Brings the total to exactly 30 s, which is enough to end the wait.
  fake.Advance(1s);
  EXPECT_EQ(timed_out.get(), kTimeout);
  EXPECT_EQ(s.queued(), 1u);  // still queued for the worker

  // An outcome before the timeout wins, and nothing is left on the clock.
  auto answered = std::async(std::launch::async, [&] { return describe(runtime_reset_local_state(s.shared, 30s)); });
  // The first call's timer is gone, so one pending timer means the second call is waiting. Its
  // command was queued before that, which makes the lookup below reliable.
  ASSERT_TRUE(fake.WaitForTimers(1));
  std::shared_ptr<CommandWaiter> waiter;
  {
    std::lock_guard lock(s.shared.state_lock);
    // The timed-out reset is still at the front of the queue, so the waiter of the second call has
    // to be taken from the back.
    waiter = s.shared.state.commands.back().waiter;
  }
  // Done after the state lock is released. The outcome alone ends the wait, as the fake clock does
  // not move again. A storage error is used because it can be confused neither with success nor
  // with a timeout.
  complete_waiter(*waiter, SdkError::of(SdkErrorKind::storage));
  EXPECT_EQ(answered.get(), std::to_string(static_cast<int>(SdkErrorKind::storage)) + " ");
  // Checked after get(), when the waiting call has returned: a wait that is answered early must
  // take its timer off the clock.
  EXPECT_EQ(fake.PendingTimers(), 0u);
}

}  // namespace
}  // namespace mivo
