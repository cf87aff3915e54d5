/*
 * Turns application and lifecycle events into pending entries in a fixed ring, from which they are
 * taken oldest first and encoded with their real sequence numbers. event_build_envelope is the way
 * in: it stamps an ID and time, proves by a trial encoding that the event can be written, and only
 * then uses up a sequence number and a slot. Session start, health and activity changes all go
 * through it. Activation is the exception, since it is encoded at once and does not touch the
 * intake. The intake holds the open session, the activity switch and the count of sequence numbers
 * left.
 */
#include "mivo/core/wire/event/intake.h"

#include <array>
#include <utility>

#include "mivo/core/text/identifiers.h"
#include "mivo/core/wire/event/event.h"

namespace mivo {

// The free functions below change an EventIntake through this struct, so it is the place to look
// for writes to its state.
struct EventIntakeAccess {
  static EventIntake make() { return EventIntake(); }
  static std::string& installation_id(EventIntake& i) { return i.installation_id_; }
  static std::optional<std::string>& session_id(EventIntake& i) { return i.session_id_; }
  static std::uint64_t& remaining(EventIntake& i) { return i.sequence_remaining_; }
  static bool& exhausted(EventIntake& i) { return i.sequence_exhausted_; }
  static bool& activity(EventIntake& i) { return i.activity_enabled_; }
  static bool full(const EventIntake& i) { return i.count_ == i.ring_.size(); }
  // Does not check for space, so full() must be asked first: in a full ring the index comes back
  // to head_ and would overwrite the oldest event. The index wraps, so with head_ on the last slot
  // and one event waiting, the next goes into slot 0.
  static void push(EventIntake& i, PendingEvent event) {
    i.ring_[(i.head_ + i.count_) % i.ring_.size()] = std::move(event);
    ++i.count_;
  }
};

namespace {

using Access = EventIntakeAccess;

constexpr Failure kPersistedSequence{"persisted event sequence must be a JavaScript-safe integer"};
constexpr Failure kClockBeyondRange{"timestamp year must have four digits"};

std::string random_uuid(const HostCrypto& crypto) {
  std::array<std::uint8_t, 16> bytes{};
  crypto.fill_random(bytes);
  return uuid_v4_from_bytes(bytes);
}

// An empty text means the version is not known. It must become an absent member, because
// event_encode refuses a version of zero bytes.
std::optional<std::string> present(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Queues the lifecycle pair only when the switch goes from off to on while a session is open.
// Setting the same value again adds nothing, so repeated calls are harmless.
void set_activity(EventIntake& intake, const EventContext& context, bool enabled) {
  const bool was = std::exchange(Access::activity(intake), enabled);
  if (!was && enabled && intake.session_id()) {
    const std::string session = *intake.session_id();
    event_build_lifecycle(intake, context, session);
  }
}

}  // namespace

std::string_view event_kind_type(EventKind kind) {
  switch (kind) {
    case EventKind::system: return "system";
    case EventKind::custom: return "custom";
    case EventKind::activity: return "activity";
  }
  return "system";
}

// Differs from event_kind_type only for custom events, "custom_event" against "custom", so the two
// are not interchangeable.
std::string_view event_kind_delivery_class(EventKind kind) {
  switch (kind) {
    case EventKind::system: return "system";
    case EventKind::custom: return "custom_event";
    case EventKind::activity: return "activity";
  }
  return "system";
}

std::optional<PendingEvent> EventIntake::take_front() {
  if (count_ == 0) return std::nullopt;
  PendingEvent front = std::move(ring_[head_]);
  // Clears the slot so that nothing of the moved event stays in the ring until the slot is used
  // again.
  ring_[head_] = PendingEvent{};
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return front;
}

Checked<EventIntake> event_intake_new(std::string installation_id, std::uint64_t last_persisted_sequence) {
  // Also keeps the subtraction below from wrapping. The maximum itself is allowed and leaves zero
  // numbers, so the first valid event is then answered with sequence_exhausted.
  if (last_persisted_sequence > kEventSafeIntegerMax) return kPersistedSequence;
  EventIntake intake = Access::make();
  Access::installation_id(intake) = std::move(installation_id);
  Access::remaining(intake) = kEventSafeIntegerMax - last_persisted_sequence;
  return intake;
}

// Depends on the event ID alone, so encoding the same event again gives the same key. A 36-byte
// UUID makes a 40-byte key, within the limit of 128.
std::string format_event_idempotency_key(std::string_view event_id) {
  std::string key = "evt-";
  key += event_id;
  return key;
}

// Sequence and session index are parameters and not part of PendingEvent, which lets the trial run
// pass the largest values and the later encoding pass the real ones.
Checked<std::string> event_assemble(const PendingEvent& p, std::uint64_t sequence,
                                    std::optional<std::uint64_t> session_index) {
  StoredEvent e;
  e.event_id = p.event_id;
  e.idempotency_key = format_event_idempotency_key(p.event_id);
  e.installation_id = p.installation_id;
  e.event_name = p.event_name;
  e.occurred_at = p.occurred_at;
  e.sequence = sequence;
  e.session_id = p.session_id;
  e.properties = p.properties;
  e.customer_user_id = p.customer_user_id;
  e.event_type = std::string(event_kind_type(p.kind));
  e.session_index = session_index;
  e.app_version = present(p.app_version);
  e.os_version = present(p.os_version);
  e.sdk_version = present(p.sdk_version);
  e.platform_version = present(p.platform_version);
  e.policy_version = p.policy_version;
  e.config_version = p.config_version;
  return event_encode(e);
}

Checked<std::string> event_encode_pending(const PendingEvent& event, std::uint64_t sequence,
                                          std::optional<std::uint64_t> session_index) {
  return event_assemble(event, sequence, session_index);
}

namespace {

// Fills only what comes from the version context; the caller must still set ID, installation,
// name, time and kind.
PendingEvent pending_from(const EventVersionContext& v) {
  PendingEvent p;
  p.policy_version = v.policy_version;
  p.config_version = v.config_version;
  p.app_version = v.app_version;
  p.os_version = v.os_version;
  p.sdk_version = v.sdk_version;
  p.platform_version = v.platform_version;
  p.customer_user_id = v.customer_user_id;
  return p;
}

}  // namespace

// The caller chooses the sequence, and the intake's remaining count is not reduced here. The event
// carries no session and no session index.
Checked<std::string> event_build_activation(std::string_view event_id, std::string_view installation_id,
                                            UtcInstant occurred_at, std::uint64_t sequence,
                                            const EventVersionContext& versions) {
  PendingEvent p = pending_from(versions);
  p.event_id = event_id;
  p.installation_id = installation_id;
  p.event_name = "app.activation";
  p.occurred_at = occurred_at;
  p.kind = EventKind::system;
  return event_assemble(p, sequence, std::nullopt);
}

EventOutcome event_build_envelope(EventIntake& intake, const EventContext& context, EventKind kind,
                                  std::string_view event_name, std::vector<EventProperty> properties,
                                  std::optional<std::string> session_id) {
  std::string event_id = random_uuid(context.crypto);

  const std::uint64_t wall_ms = context.clock.now().wall_ms;
  // Checked before the cast, since a very large unsigned value would turn negative as
  // std::int64_t.
  if (wall_ms > kEventLatestWallMs) return {.kind = EventOutcomeKind::rejected, .message = kClockBeyondRange.text()};
  const Checked<UtcInstant> at = UtcInstant::from_unix_millis(static_cast<std::int64_t>(wall_ms));
  if (!at) return {.kind = EventOutcomeKind::rejected, .message = at.failure().text()};

  PendingEvent p = pending_from(context.versions);
  p.event_id = std::move(event_id);
  p.installation_id = intake.installation_id();
  p.event_name = event_name;
  p.properties = std::move(properties);
  p.session_id = std::move(session_id);
  p.occurred_at = *at;
  p.kind = kind;

  // One trial encoding with the largest numbers: the real ones are never longer.
  const std::optional<std::uint64_t> trial_index =
      p.session_id ? std::optional<std::uint64_t>(kEventSafeIntegerMax) : std::nullopt;
  // Reports a bad name, value or size to the caller now, before a sequence number or a slot has
  // been spent on it.
  if (Checked<std::string> trial = event_assemble(p, kEventSafeIntegerMax, trial_index); !trial) {
    return {.kind = EventOutcomeKind::rejected, .message = trial.failure().text()};
  }

  // Comes after the trial, so an invalid event is reported as rejected even when no numbers are
  // left.
  if (intake.sequence_remaining() == 0) {
    Access::exhausted(intake) = true;
    return {.kind = EventOutcomeKind::sequence_exhausted};
  }
  if (Access::full(intake)) return {.kind = EventOutcomeKind::pending_full};
  // The number is taken only once nothing can refuse the event, so rejected events and a full ring
  // cost none.
  --Access::remaining(intake);
  Access::push(intake, std::move(p));
  return {.kind = EventOutcomeKind::accepted};
}

// Both outcomes are dropped on purpose: with one free slot, "app.session" is queued and
// "app.foreground" is lost without a report.
void event_build_lifecycle(EventIntake& intake, const EventContext& context, const std::string& session_id) {
  (void)event_build_envelope(intake, context, EventKind::activity, "app.session", {}, session_id);
  (void)event_build_envelope(intake, context, EventKind::activity, "app.foreground", {}, session_id);
}

// Returns false and changes nothing when a session is already open. The new session is kept even
// if its lifecycle events are not accepted.
bool event_begin_session(EventIntake& intake, const EventContext& context, bool emit) {
  if (intake.session_id()) return false;
  const std::string session = "session-" + random_uuid(context.crypto);
  Access::session_id(intake) = session;
  if (emit && intake.activity_enabled()) event_build_lifecycle(intake, context, session);
  return true;
}

EventOutcome event_build_health(EventIntake& intake, const EventContext& context, const EventHealth& health) {
  std::vector<EventProperty> properties = {
      {.name = "sdk_version", .value = context.versions.sdk_version},
      {.name = "os_api", .value = health.os_api},
      {.name = "credential_protection", .value = health.credential_protection},
      {.name = "fraud_confidence", .value = std::string(health.lower_confidence ? "lower" : "standard")},
  };
  // Added only when set, so an absent property means there was nothing to report, as distinct from
  // null.
  if (health.storage_incident) properties.push_back({.name = "storage_incident", .value = *health.storage_incident});
  if (health.tpm_failure) properties.push_back({.name = "tpm_failure", .value = *health.tpm_failure});
  return event_build_envelope(intake, context, EventKind::system, "sdk.health", std::move(properties),
                              intake.session_id());
}

// The order decides what is queued: the session opens first so that the health event carries its
// ID, and the switch is set last. Opening with emit false avoids a double lifecycle pair, because
// set_activity queues it when activity turns on.
bool events_apply_activity(EventIntake* intake, const EventContext& context, bool in_foreground,
                           const EventHealth& health, bool activity_enabled) {
  if (intake == nullptr) return false;
  if (in_foreground) (void)event_begin_session(*intake, context, false);
  (void)event_build_health(*intake, context, health);
  set_activity(*intake, context, activity_enabled);
  return true;
}

bool events_set_activity_enabled(EventIntake* intake, const EventContext& context, bool activity_enabled) {
  if (intake == nullptr) return false;
  set_activity(*intake, context, activity_enabled);
  return true;
}

}  // namespace mivo
