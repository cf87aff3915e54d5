/*
 * Drives the event intake with a clock the test sets and random bytes it can predict, so event
 * IDs, times and whole envelopes can be compared exactly. A test records events through the build
 * functions, drains the ring from the front and looks at the pending events or their encoded
 * bytes. The fixture's context refers to the fixture's own clock, so moving the clock changes the
 * time of the next event recorded. The later tests follow the session rules: what opens a session,
 * what the health event carries and when the lifecycle pair is recorded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mivo/core/wire/event/event.h"
#include "mivo/core/wire/event/intake.h"

namespace mivo {
namespace {

constexpr std::string_view kIntakeInstallation = "ins_0123456789abcdef0123456789abcdef";
// 2^53 - 1, the ceiling of the sequence budget. An intake created with last sequence n has this
// minus n left.
constexpr std::uint64_t kSafeSequence = 9'007'199'254'740'991;

class SetClock final : public HostClock {
 public:
  // The boot ID and monotonic time stay fixed; tests move the wall time alone.
  ClockReading now() const override { return {.boot_id = "boot-1", .wall_ms = wall_ms, .monotonic_ms = 5}; }
  std::uint64_t wall_ms = 1'772'352'900'250;  // 2026-03-01T08:15:00.250Z
};

// Random bytes from a counter, so each draw differs and tests can predict it.
class CountingCrypto final : public HostCrypto {
 public:
  // The digest and signature answers are fixed because no test here asserts on them.
  Sha256Digest sha256(ByteView) const override { return {}; }
  bool p256_public_key_is_valid(P256Coordinate, P256Coordinate) const override { return false; }
  bool es256_verify(P256Point, ByteView, Es256Signature) const override { return false; }
  void fill_random(std::span<std::uint8_t> buffer) const override {
    // Raised before the fill, so the first draw is all 0x01 bytes and the first event ID can be
    // written out in full. The cast keeps the low eight bits, so the bytes repeat after 256 draws;
    // the ring test records more events than that and must not rely on unique IDs.
    ++draws;
    for (std::uint8_t& b : buffer) b = static_cast<std::uint8_t>(draws);
  }
  // Mutable because the interface declares fill_random const.
  mutable unsigned draws = 0;
};

// The context holds references to the three members above it, so a copied fixture would still read
// the clock and random source of the one it was copied from.
struct Fixture {
  SetClock clock;
  CountingCrypto crypto;
  // One version number is set and the other is absent, so the expected envelope shows both a
  // written and an omitted member.
  EventVersionContext versions{.policy_version = 3,
                               .config_version = std::nullopt,
                               .app_version = "2.4.0",
                               .os_version = "10.0.22631",
                               .sdk_version = "1.0.0",
                               .platform_version = "windows",
                               .customer_user_id = std::nullopt};
  EventContext context{.clock = clock, .crypto = crypto, .versions = versions};
  // Last persisted sequence 10: the first event recorded is the one that will be numbered 11.
  EventIntake intake = event_intake_new(std::string(kIntakeInstallation), 10).value();

  // Records a custom event in whatever session is open at the time of the call, or in none.
  EventOutcomeKind track(std::string_view name, std::vector<EventProperty> properties = {}) {
    return event_build_envelope(intake, context, EventKind::custom, name, std::move(properties), intake.session_id())
        .kind;
  }
  // Empties the ring, oldest event first, so the result is in recording order and a second call in
  // a row gives nothing.
  std::vector<PendingEvent> drain() {
    std::vector<PendingEvent> out;
    while (std::optional<PendingEvent> p = intake.take_front()) out.push_back(std::move(*p));
    return out;
  }
};

TEST(EventIntake, NewIntake) {
  EXPECT_EQ(event_intake_new(std::string(kIntakeInstallation), 0).value().sequence_remaining(), kSafeSequence);
  // The largest last sequence is still accepted, with a budget of zero; one more is refused at
  // creation.
  const EventIntake last = event_intake_new(std::string(kIntakeInstallation), kSafeSequence).value();
  EXPECT_EQ(last.sequence_remaining(), 0u);
  EXPECT_FALSE(last.session_id().has_value());
  EXPECT_EQ(failure_text(event_intake_new(std::string(kIntakeInstallation), kSafeSequence + 1)),
            "persisted event sequence must be a JavaScript-safe integer");
}

TEST(EventIntake, AcceptedEventBecomesEnvelope) {
  Fixture f;
  ASSERT_EQ(f.track("purchase", {{.name = "amount", .value = 9.5}}), EventOutcomeKind::accepted);
  // Ten numbers were used before this intake began and the accepted event reserves one:
  // 9007199254740991 - 10 - 1 = 9007199254740980.
  EXPECT_EQ(f.intake.sequence_remaining(), kSafeSequence - 10 - 1);
  std::vector<PendingEvent> pending = f.drain();
  ASSERT_EQ(pending.size(), 1u);
  const PendingEvent& p = pending[0];
  // Sixteen 0x01 bytes in UUID form. The version bits turn the seventh byte into 41 and the
  // variant bits turn the ninth into 81.
  EXPECT_EQ(p.event_id, "01010101-0101-4101-8101-010101010101");
  EXPECT_EQ(format_event_idempotency_key(p.event_id), "evt-01010101-0101-4101-8101-010101010101");
  // A pending event has no sequence yet, so the caller supplies 11. The absent config version,
  // customer ID and session leave no member behind, not even a null.
  EXPECT_EQ(event_encode_pending(p, 11, std::nullopt).value(),
            R"({"schema_version":1,"event_id":"01010101-0101-4101-8101-010101010101",)"
            R"("idempotency_key":"evt-01010101-0101-4101-8101-010101010101",)"
            R"("installation_id":"ins_0123456789abcdef0123456789abcdef","event_name":"purchase",)"
            R"("occurred_at":"2026-03-01T08:15:00.250Z","sequence":11,"properties":{"amount":9.5},)"
            R"("event_type":"custom","app_version":"2.4.0","os_version":"10.0.22631","sdk_version":"1.0.0",)"
            R"("platform_version":"windows","policy_version":3})");
}

// Each case runs on a fresh intake and checks the outcome together with its side effects.
TEST(EventIntake, Outcomes) {
  struct Case {
    std::string name;
    std::uint64_t last_sequence = 10;
    std::uint64_t wall_ms = 1'772'352'900'250;
    std::string event_name = "ok";
    EventOutcomeKind want;
    std::string_view message = {};
  };
  // The two clock cases are one millisecond apart, on either side of the end of year 9999. The
  // case with both an empty name and no sequence left fixes the order of the checks: the event is
  // validated first, so it is rejected and not reported as exhausted.
  const Case cases[] = {
      {.name = "clock at bound", .wall_ms = 253'402'300'799'999, .want = EventOutcomeKind::accepted},
      {.name = "clock past bound", .wall_ms = 253'402'300'800'000, .want = EventOutcomeKind::rejected,
       .message = "timestamp year must have four digits"},
      {.name = "reserved name", .event_name = "_system.x", .want = EventOutcomeKind::rejected,
       .message = "event name is invalid, reserved, or exceeds 64 UTF-8 bytes"},
      {.name = "rejected before exhausted", .last_sequence = kSafeSequence, .event_name = "", .want = EventOutcomeKind::rejected,
       .message = "event name is invalid, reserved, or exceeds 64 UTF-8 bytes"},
      {.name = "no sequence left", .last_sequence = kSafeSequence, .want = EventOutcomeKind::sequence_exhausted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Replacing the intake leaves the context valid, since the context does not refer to it.
    f.intake = event_intake_new(std::string(kIntakeInstallation), c.last_sequence).value();
    f.clock.wall_ms = c.wall_ms;
    const std::uint64_t before = f.intake.sequence_remaining();
    const EventOutcome got = event_build_envelope(f.intake, f.context, EventKind::custom, c.event_name, {}, {});
    EXPECT_EQ(got.kind, c.want);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(f.intake.pending_count(), c.want == EventOutcomeKind::accepted ? 1u : 0u);
    // A refused event costs no sequence number. In the exhausted case the budget is zero before
    // and after.
    EXPECT_EQ(f.intake.sequence_remaining(), c.want == EventOutcomeKind::accepted ? before - 1 : before);
  }
}

TEST(EventIntake, ClockAtBoundGivesLastMillisecond) {
  Fixture f;
  f.clock.wall_ms = 253'402'300'799'999;
  ASSERT_EQ(f.track("late"), EventOutcomeKind::accepted);
  // The sequence plays no part in this check; it is needed for the event to encode.
  const std::string bytes = event_encode_pending(f.drain().at(0), 1, std::nullopt).value();
  EXPECT_NE(bytes.find(R"("occurred_at":"9999-12-31T23:59:59.999Z")"), std::string::npos);
}

TEST(EventIntake, RingHolds512ThenFull) {
  Fixture f;
  for (int i = 0; i < 512; ++i) ASSERT_EQ(f.track("e"), EventOutcomeKind::accepted);
  // Taken while the ring is full, to show that a refusal for lack of room does not spend a number.
  const std::uint64_t remaining = f.intake.sequence_remaining();
  EXPECT_EQ(f.track("e"), EventOutcomeKind::pending_full);
  EXPECT_EQ(f.intake.sequence_remaining(), remaining);
  EXPECT_EQ(f.intake.pending_count(), 512u);
  // Taking one from the front makes room for exactly one more, kept in order.
  const std::string first_id = f.intake.take_front()->event_id;
  // The front is the oldest event, made from the first random draw.
  EXPECT_EQ(first_id, "01010101-0101-4101-8101-010101010101");
  EXPECT_EQ(f.track("last"), EventOutcomeKind::accepted);
  EXPECT_EQ(f.track("e"), EventOutcomeKind::pending_full);
  // The event added after the removal must come out last, behind the 511 older ones.
  const std::vector<PendingEvent> all = f.drain();
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all.back().event_name, "last");
}

TEST(EventIntake, ExhaustedTwiceSetsFlagOnce) {
  Fixture f;
  f.intake = event_intake_new(std::string(kIntakeInstallation), kSafeSequence).value();
  // An empty budget alone does not raise the flag; the first refused event does.
  EXPECT_FALSE(f.intake.sequence_exhausted());
  EXPECT_EQ(f.track("a"), EventOutcomeKind::sequence_exhausted);
  EXPECT_TRUE(f.intake.sequence_exhausted());
  // A second refusal gives the same outcome and leaves the flag up.
  EXPECT_EQ(f.track("b"), EventOutcomeKind::sequence_exhausted);
  EXPECT_TRUE(f.intake.sequence_exhausted());
  EXPECT_EQ(f.intake.pending_count(), 0u);
}

// Pads an event until one more byte is refused, then adds a session ID to show that the size limit
// counts it too.
TEST(EventIntake, TooLargeOnlyBecauseOfSession) {
  Fixture f;
  // Find the largest property text that still fits without a session.
  std::vector<EventProperty> properties;
  // 31 values of 1010 bytes make 31310 of the 32768 allowed. The remaining 1458 bytes must hold
  // the names, the envelope and the padding, so the limit falls within the padding's range.
  for (int i = 0; i < 31; ++i) properties.push_back({.name = "p" + std::to_string(i), .value = std::string(1010, 'x')});
  properties.push_back({.name = "pad", .value = std::string()});
  std::size_t pad = 0;
  // Each pass tries pad + 1 characters, so a refusal leaves pad at the last length that fitted:
  // refused at 101, pad is 100. Accepted events are taken out again, otherwise the ring could fill
  // after 512 passes and end the search for the wrong reason.
  for (; pad <= 1024; ++pad) {
    properties.back().value = std::string(pad + 1, 'x');
    if (event_build_envelope(f.intake, f.context, EventKind::custom, "big", properties, std::nullopt).kind !=
        EventOutcomeKind::accepted) {
      break;
    }
    (void)f.intake.take_front();
  }
  // Had nothing been refused, pad would be 1025 and no boundary would have been found.
  ASSERT_LT(pad, 1024u);
  properties.back().value = std::string(pad, 'x');
  EXPECT_EQ(event_build_envelope(f.intake, f.context, EventKind::custom, "big", properties, std::nullopt).kind,
            EventOutcomeKind::accepted);
  // One more character was already too much, so there is no room left for a session member.
  const EventOutcome with_session =
      event_build_envelope(f.intake, f.context, EventKind::custom, "big", properties, std::string("session-1"));
  EXPECT_EQ(with_session.kind, EventOutcomeKind::rejected);
  EXPECT_EQ(with_session.message, "event exceeds 32 KiB");
}

// No incident, no TPM failure and standard confidence, so the optional properties are absent.
EventHealth plain_health() { return {.credential_protection = "tpm", .os_api = 22631}; }

std::vector<std::string> names(const std::vector<PendingEvent>& events) {
  std::vector<std::string> out;
  for (const PendingEvent& e : events) out.push_back(e.event_name);
  return out;
}

TEST(EventIntake, HealthProperties) {
  struct Case {
    std::string name;
    EventHealth health;
    std::vector<std::string> want_names;
  };
  // Four properties come first in a fixed order; the two optional ones follow when present.
  // Without a storage incident, tpm_failure moves up from sixth place to fifth.
  const Case cases[] = {
      {.name = "plain",
       .health = plain_health(),
       .want_names = {"sdk_version", "os_api", "credential_protection", "fraud_confidence"}},
      {.name = "all",
       .health = {.credential_protection = "software",
                  .storage_incident = "event_queue_corrupt",
                  .tpm_failure = "tpm_busy",
                  .os_api = 1,
                  .lower_confidence = true},
       .want_names = {"sdk_version", "os_api", "credential_protection", "fraud_confidence", "storage_incident",
                      "tpm_failure"}},
      {.name = "tpm only",
       .health = {.credential_protection = "tpm", .tpm_failure = "tpm_busy"},
       .want_names = {"sdk_version", "os_api", "credential_protection", "fraud_confidence", "tpm_failure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_EQ(event_build_health(f.intake, f.context, c.health).kind, EventOutcomeKind::accepted);
    const PendingEvent p = f.drain().at(0);
    EXPECT_EQ(p.event_name, "sdk.health");
    EXPECT_EQ(p.kind, EventKind::system);
    std::vector<std::string> got;
    for (const EventProperty& e : p.properties) got.push_back(e.name);
    EXPECT_EQ(got, c.want_names);
    // Index 3 is fraud_confidence in all three expected lists.
    EXPECT_EQ(std::get<std::string>(p.properties[3].value), c.health.lower_confidence ? "lower" : "standard");
  }
}

TEST(EventIntake, BackgroundOpenThenForeground) {
  Fixture f;
  // Activity is on, but in the background no session opens, so there is nothing for the pair to
  // report.
  ASSERT_TRUE(events_apply_activity(&f.intake, f.context, false, plain_health(), true));
  std::vector<PendingEvent> first = f.drain();
  EXPECT_EQ(names(first), std::vector<std::string>{"sdk.health"});
  EXPECT_FALSE(first[0].session_id.has_value());
  // The host comes to the foreground with activity on: one pair, new session.
  ASSERT_TRUE(event_begin_session(f.intake, f.context, true));
  EXPECT_FALSE(event_begin_session(f.intake, f.context, true));  // twice in a row: one session
  const std::string session = f.intake.session_id().value();
  // 8 characters of prefix and 36 of UUID text.
  EXPECT_EQ(session.size(), 44u);
  EXPECT_TRUE(session.starts_with("session-"));
  const std::vector<PendingEvent> pair = f.drain();
  EXPECT_EQ(names(pair), (std::vector<std::string>{"app.session", "app.foreground"}));
  for (const PendingEvent& p : pair) {
    EXPECT_EQ(p.session_id, session);
    EXPECT_EQ(p.kind, EventKind::activity);
    // Sequence 1 and session index 0 are there to let the event encode; the type is what is
    // checked.
    EXPECT_NE(event_encode_pending(p, 1, 0).value().find(R"("event_type":"activity")"), std::string::npos);
  }
  // Background then foreground: a new session ID.
  f.intake.end_session();
  ASSERT_TRUE(event_begin_session(f.intake, f.context, true));
  // The random counter has moved on since the first session, so the IDs differ.
  EXPECT_NE(f.intake.session_id().value(), session);
}

TEST(EventIntake, ForegroundOpenRecordsPairOnce) {
  Fixture f;
  // The session opens first, while activity is still off, so it records no pair. Health comes next
  // and then the flag turns on, which records the pair once.
  ASSERT_TRUE(events_apply_activity(&f.intake, f.context, true, plain_health(), true));
  const std::vector<PendingEvent> events = f.drain();
  EXPECT_EQ(names(events), (std::vector<std::string>{"sdk.health", "app.session", "app.foreground"}));
  // Health already carries the session because the session was opened before it.
  EXPECT_EQ(events[0].session_id, f.intake.session_id());
  // Turning activity on again changes nothing; off then on records the pair again.
  ASSERT_TRUE(events_set_activity_enabled(&f.intake, f.context, true));
  EXPECT_EQ(f.intake.pending_count(), 0u);
  // Turning activity off leaves the session open, which is why turning it on again has a session
  // to report.
  ASSERT_TRUE(events_set_activity_enabled(&f.intake, f.context, false));
  ASSERT_TRUE(events_set_activity_enabled(&f.intake, f.context, true));
  EXPECT_EQ(names(f.drain()), (std::vector<std::string>{"app.session", "app.foreground"}));
}

TEST(EventIntake, ActivityOffRecordsNoPair) {
  Fixture f;
  ASSERT_TRUE(events_apply_activity(&f.intake, f.context, true, plain_health(), false));
  EXPECT_EQ(names(f.drain()), std::vector<std::string>{"sdk.health"});
  // The session does not depend on the activity flag; the pair does.
  EXPECT_TRUE(f.intake.session_id().has_value());
  EXPECT_FALSE(events_apply_activity(nullptr, f.context, true, plain_health(), true));
  EXPECT_FALSE(events_set_activity_enabled(nullptr, f.context, true));
}

TEST(EventIntake, Activation) {
  // With just the customer ID set, the expected bytes hold no version member.
  const EventVersionContext versions{.customer_user_id = "user-1"};
  // The caller gives the ID, time and sequence, so no intake, clock or random source takes part. A
  // whole second is written without a fraction, 08:15:00Z, unlike the 00.250Z above.
  const std::string bytes = event_build_activation("123e4567-e89b-42d3-a456-426614174000", kIntakeInstallation,
                                                   UtcInstant::from_unix_millis(1'772'352'900'000).value(), 1,
                                                   versions)
                                .value();
  EXPECT_EQ(bytes, R"({"schema_version":1,"event_id":"123e4567-e89b-42d3-a456-426614174000",)"
                   R"("idempotency_key":"evt-123e4567-e89b-42d3-a456-426614174000",)"
                   R"("installation_id":"ins_0123456789abcdef0123456789abcdef","event_name":"app.activation",)"
                   R"("occurred_at":"2026-03-01T08:15:00Z","sequence":1,"properties":{},)"
                   R"("customer_user_id":"user-1","event_type":"system"})");
}

// The two names agree for system and activity; custom is "custom_event" as a delivery class.
TEST(EventKinds, Table) {
  EXPECT_EQ(event_kind_type(EventKind::system), "system");
  EXPECT_EQ(event_kind_type(EventKind::custom), "custom");
  EXPECT_EQ(event_kind_type(EventKind::activity), "activity");
  EXPECT_EQ(event_kind_delivery_class(EventKind::system), "system");
  EXPECT_EQ(event_kind_delivery_class(EventKind::custom), "custom_event");
  EXPECT_EQ(event_kind_delivery_class(EventKind::activity), "activity");
}

}  // namespace
}  // namespace mivo
