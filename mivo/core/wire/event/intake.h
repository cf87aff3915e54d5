// The event intake: where a recorded event waits between the host's call and the
// durable queue. It gives each event its ID and time, checks it in full through
// the envelope encoder, holds it in a fixed ring, budgets the sequence numbers
// the queue will assign, owns the analytics session and records the library's
// own lifecycle events (sdk.health, app.session, app.foreground, app.activation).
// Every operation runs under the runtime's shared-state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/checked.h"
#include "mivo/core/host/host_clock.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/json/event_properties.h"
#include "mivo/core/time/utc_instant.h"

namespace mivo {

enum class EventKind : std::uint8_t { system = 0, custom = 1, activity = 2 };

// event_type written in the envelope, and the queue's delivery class.
std::string_view event_kind_type(EventKind kind);
std::string_view event_kind_delivery_class(EventKind kind);

struct EventVersionContext {
  std::optional<std::uint64_t> policy_version;
  std::optional<std::uint64_t> config_version;
  std::string app_version;
  std::string os_version;
  std::string sdk_version;
  std::string platform_version;
  std::optional<std::string> customer_user_id;
};

// An event whose sequence and session index are not assigned yet.
struct PendingEvent {
  std::optional<std::uint64_t> policy_version;
  std::optional<std::uint64_t> config_version;
  std::string app_version;
  std::string os_version;
  std::string sdk_version;
  std::string platform_version;
  std::optional<std::string> customer_user_id;
  std::string event_id;
  std::string installation_id;
  std::string event_name;
  std::vector<EventProperty> properties;
  std::optional<std::string> session_id;
  UtcInstant occurred_at = UtcInstant::from_unix_millis(0).value();
  EventKind kind = EventKind::custom;
  friend bool operator==(const PendingEvent&, const PendingEvent&) = default;
};

struct EventHealth {
  std::string credential_protection;
  std::optional<std::string> storage_incident;
  std::optional<std::string> tpm_failure;
  std::int64_t os_api = 0;
  bool lower_confidence = false;
};

inline constexpr std::size_t kEventPendingCapacity = 512;
// 9999-12-31T23:59:59.999Z, the last wall-clock millisecond an envelope can carry.
inline constexpr std::uint64_t kEventLatestWallMs = 253'402'300'799'999;

class EventIntake {
 public:
  const std::string& installation_id() const { return installation_id_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  std::uint64_t sequence_remaining() const { return sequence_remaining_; }
  bool sequence_exhausted() const { return sequence_exhausted_; }
  bool activity_enabled() const { return activity_enabled_; }
  std::size_t pending_count() const { return count_; }

  // The front pending event, removed from the ring; none when it is empty.
  std::optional<PendingEvent> take_front();
  // Ends the session (the host went to the background).
  void end_session() { session_id_.reset(); }
  // The queue ran out of sequence numbers: later events are refused.
  void exhaust_sequence() { sequence_remaining_ = 0; }

 private:
  friend Checked<EventIntake> event_intake_new(std::string installation_id, std::uint64_t last_persisted_sequence);
  friend struct EventIntakeAccess;
  EventIntake() : ring_(kEventPendingCapacity) {}

  std::string installation_id_;
  std::vector<PendingEvent> ring_;  // fixed capacity, allocated once
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::optional<std::string> session_id_;
  std::uint64_t sequence_remaining_ = 0;
  bool sequence_exhausted_ = false;
  bool activity_enabled_ = false;
};

// A new intake: empty ring, no session, 2^53 - 1 - last sequence numbers left.
Checked<EventIntake> event_intake_new(std::string installation_id, std::uint64_t last_persisted_sequence);

struct EventContext {
  const HostClock& clock;
  const HostCrypto& crypto;
  const EventVersionContext& versions;
};

enum class EventOutcomeKind : std::uint8_t { accepted, rejected, pending_full, sequence_exhausted };

struct EventOutcome {
  EventOutcomeKind kind = EventOutcomeKind::accepted;
  std::string_view message;  // the encoder's sentence when rejected
};

EventOutcome event_build_envelope(EventIntake& intake, const EventContext& context, EventKind kind,
                                  std::string_view event_name, std::vector<EventProperty> properties,
                                  std::optional<std::string> session_id);

// "evt-" and the event ID.
std::string format_event_idempotency_key(std::string_view event_id);

// Canonical bytes of a pending event with its sequence and session index.
Checked<std::string> event_assemble(const PendingEvent& event, std::uint64_t sequence,
                                    std::optional<std::uint64_t> session_index);
Checked<std::string> event_encode_pending(const PendingEvent& event, std::uint64_t sequence,
                                          std::optional<std::uint64_t> session_index);

// The installation's app.activation envelope.
Checked<std::string> event_build_activation(std::string_view event_id, std::string_view installation_id,
                                            UtcInstant occurred_at, std::uint64_t sequence,
                                            const EventVersionContext& versions);

// Begins a session when none is open; records the lifecycle pair when one was
// begun, emit is true and activity events are enabled.
bool event_begin_session(EventIntake& intake, const EventContext& context, bool emit);

// Records app.session then app.foreground; their outcomes are not looked at.
void event_build_lifecycle(EventIntake& intake, const EventContext& context, const std::string& session_id);

EventOutcome event_build_health(EventIntake& intake, const EventContext& context, const EventHealth& health);

// Right after the queue opens: session when in the foreground, then health,
// then the activity flag (pair when it turned on with a session open). False
// when there is no intake.
bool events_apply_activity(EventIntake* intake, const EventContext& context, bool in_foreground,
                           const EventHealth& health, bool activity_enabled);

// When the SDK configuration in force changes. False when there is no intake.
bool events_set_activity_enabled(EventIntake* intake, const EventContext& context, bool activity_enabled);

}  // namespace mivo
