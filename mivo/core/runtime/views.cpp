/*
 * Turns the shared runtime state, or values passed in by the caller, into JSON text. Small helpers
 * write one key with its value through a JsonWriter that appends to a string; larger helpers write
 * nested objects, and the snapshot functions call both. A snapshot creates its string, attaches
 * the writer, opens the object, writes the members and closes what it opened before returning the
 * string. The order of the calls is the order of the members, so moving a line changes the output.
 * Nothing here takes a lock, so the state must not change during a call.
 */
#include "mivo/core/runtime/views.h"

#include <algorithm>

#include "mivo/core/wire/json_writer.h"

namespace mivo {
namespace {

using wire::JsonWriter;

// The key is written in both cases, so a reader finds the member even when there is no value. A
// value that is present but empty becomes "" and stays distinct from null.
void optional_text(JsonWriter& w, std::string_view name, const std::optional<std::string>& value) {
  w.key(name);
  if (value) w.string(*value);
  else w.null();
}

void text(JsonWriter& w, std::string_view name, std::string_view value) {
  w.key(name);
  w.string(value);
}

void flag(JsonWriter& w, std::string_view name, bool value) {
  w.key(name);
  w.boolean(value);
}

// Signed, so a negative input such as -2 reaches the text unchanged, and 32-bit fields widen
// without loss.
void number(JsonWriter& w, std::string_view name, std::int64_t value) {
  w.key(name);
  w.integer(value);
}

// Unsigned 64-bit, for counters and sequences that must not turn negative above the signed range.
void count(JsonWriter& w, std::string_view name, std::uint64_t value) {
  w.key(name);
  w.unsigned_integer(value);
}

// Opens the object with `schema_version` 1 and, for the state views,
// `change_sequence`.
void open_view(JsonWriter& w, const RuntimeState* state) {
  // The object stays open on return; the calling snapshot must end it.
  w.begin_object();
  count(w, "schema_version", 1);
  if (state != nullptr) count(w, "change_sequence", state->change_counter);
}

std::string buffer() {
  std::string out;
  // A starting size that spares the first few reallocations. It is no limit, as the string grows
  // past it.
  out.reserve(128);
  return out;
}

void root_reset_reason(JsonWriter& w, const IdentityView& identity) {
  w.key("root_reset_reason");
  if (identity.root_reset_reason) w.string(wire::spelling(*identity.root_reset_reason));
  else w.null();
}

// A decimal text of the policy, or 0 when it is not a canonical integer.
std::int64_t progress_integer(std::string_view value) {
  // "07" and "9223372036854775808" both give 0, while "9223372036854775807" is kept. A 0 in the
  // output can therefore mean a real zero or a text that did not parse.
  Checked<std::int64_t> parsed = policy_progress_integer(value);
  return parsed ? *parsed : 0;
}

// Writes one whole object as a value, so the caller must have written the key already. Stored
// fields come first, then the figures derived from them.
void write_status(JsonWriter& w, const ReferralStatus& s) {
  w.begin_object();
  text(w, "installation_id", s.installation_id);
  optional_text(w, "parent_installation_id", s.parent_installation_id);
  text(w, "state", wire::spelling(s.state));
  number(w, "direct_children", s.direct_children);
  number(w, "active_direct_children", s.active_direct_children);
  number(w, "required_direct_children", s.required_direct_children);
  optional_text(w, "grace_deadline", s.grace_deadline);
  number(w, "policy_version", s.policy_version);
  number(w, "state_version", s.state_version);

  // Widened before the subtraction below: required 2147483647 with active -2 gives 2147483649,
  // which does not fit in 32 bits.
  const std::int64_t active = s.active_direct_children;
  const std::int64_t required = s.required_direct_children;
  w.key("progress");
  w.begin_object();
  number(w, "active_direct_children", active);
  number(w, "required_direct_children", required);
  number(w, "direct_children", s.direct_children);
  // Required 3 with active 5 gives -2, written as 0. A negative active count is not clamped first,
  // so 3 and -2 give 5 remaining.
  number(w, "remaining_active_direct_children", std::max<std::int64_t>(required - active, 0));
  number(w, "completion_basis_points", completion_basis_points(s.active_direct_children, s.required_direct_children));
  // Compares the raw counts. With 0 of 0 this is true while the completion is 0 basis points, so
  // neither member can be worked out from the other.
  flag(w, "threshold_reached", active >= required);
  w.end_object();

  // Held produces a warning below but does not set this flag.
  flag(w, "at_risk", s.state == QualificationState::grace);
  w.key("warnings");
  w.begin_array();
  // The state has one value, so the array gets at most one entry and stays empty for other states.
  if (s.state == QualificationState::grace || s.state == QualificationState::held) {
    w.begin_object();
    if (s.state == QualificationState::grace) {
      text(w, "code", "grace_period_active");
      optional_text(w, "deadline", s.grace_deadline);
    } else {
      text(w, "code", "contribution_held");
      // Written as null even if the status carries a grace deadline, so both kinds of warning have
      // the same members.
      optional_text(w, "deadline", std::nullopt);
    }
    w.end_object();
  }
  w.end_array();

  const auto& page = s.anonymous_direct_children;
  // This word tells two empty arrays apart: "unavailable" means there is no page, "complete" with
  // no rows means the page is known to be empty.
  text(w, "direct_child_rows_availability", !page ? "unavailable" : page->complete ? "complete" : "partial");
  w.key("anonymous_direct_children");
  w.begin_array();
  if (page) {
    for (const AnonymousDirectChild& row : page->rows) {
      w.begin_object();
      text(w, "row_id", row.row_id);
      text(w, "activity_bucket", wire::spelling(row.activity_bucket));
      text(w, "lifecycle_state", wire::spelling(row.lifecycle_state));
      text(w, "evidence_confidence", wire::spelling(row.evidence_confidence));
      flag(w, "contributing", row.contributing);
      flag(w, "held", row.held);
      w.end_object();
    }
  }
  w.end_array();

  w.key("policy_evaluation");
  if (!s.policy_evaluation) {
    w.null();
  } else {
    const PolicyEvaluation& p = *s.policy_evaluation;
    w.begin_object();
    text(w, "definition_sha256", p.definition_sha256);
    // The score and the counter figures are held as text and written as JSON numbers; the hash and
    // the keys stay strings.
    number(w, "score", progress_integer(p.score));
    text(w, "threshold_key", p.threshold_key);
    text(w, "tier_key", p.tier_key);
    w.key("counters");
    w.begin_array();
    for (const PolicyCounterProgress& c : p.counters) {
      w.begin_object();
      text(w, "key", c.key);
      number(w, "distinct_count", progress_integer(c.distinct_count));
      number(w, "weighted_score", progress_integer(c.weighted_score));
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_object();
}

// Writes one element of the subjects array, so no key comes before it. The decision states keep
// their stored order.
void write_paid_subject(JsonWriter& w, const PaidSubjectView& subject) {
  w.begin_object();
  text(w, "purpose", subject.purpose);
  optional_text(w, "event_name", subject.event_name);
  text(w, "phase", subject.phase);
  count(w, "collections", subject.collections);
  optional_text(w, "decision_state", subject.decision_state);
  w.key("decision_states");
  w.begin_array();
  for (const std::string& state : subject.decision_states) w.string(state);
  w.end_array();
  optional_text(w, "route_gate", subject.route_gate);
  optional_text(w, "lookup_status", subject.lookup_status);
  optional_text(w, "last_failure_code", subject.last_failure_code);
  w.end_object();
}

}  // namespace

// The denominator is at least 1, which avoids a division by zero when nothing is required. The
// numerator lies between 0 and the denominator, so the result stays within 0 to 10000 and fits the
// return type.
std::int32_t completion_basis_points(std::int32_t active, std::int32_t required) {
  const std::int64_t denominator = std::max<std::int64_t>(required, 1);
  const std::int64_t numerator = std::min<std::int64_t>(std::max<std::int64_t>(active, 0), denominator);
  // Multiplies before dividing, as 1 / 3 would already be 0; 1 x 10000 / 3 gives 3333, rounded
  // down. The product can reach about 2.1 x 10^13, hence the 64-bit operands.
  return static_cast<std::int32_t>(numerator * 10'000 / denominator);
}

std::string_view startup_state_word(const RuntimeState& state) {
  // Tested before the block reason, so a reason recorded before there is an installation id does
  // not change the word.
  if (!state.identity.installation_id) return "needs_bootstrap";
  // Outranks both activation and the ready flag: an activated, ready state with a reason still
  // reads as waiting.
  if (state.startup_block_reason) return "awaiting_referral_evidence";
  if (!state.identity.activated_at) return "needs_bootstrap";
  // The ready flag counts only once the three checks above have passed.
  return state.ready ? "ready" : "initializing";
}

std::string snapshot_startup_state(const RuntimeState& state) {
  std::string out = buffer();
  JsonWriter w(out);
  open_view(w, &state);
  text(w, "state", startup_state_word(state));
  optional_text(w, "block_reason", state.startup_block_reason);
  optional_text(w, "installation_id", state.identity.installation_id);
  optional_text(w, "activated_at", state.identity.activated_at);
  root_reset_reason(w, state.identity);
  // The startup error wins and the configuration error fills in when there is none. The diagnostic
  // view writes the two separately.
  optional_text(w, "last_error_code", state.last_error_code ? state.last_error_code : state.config_last_error_code);
  w.end_object();
  return out;
}

std::string snapshot_safe_routes(const RuntimeState& state) {
  std::string out = buffer();
  JsonWriter w(out);
  open_view(w, &state);
  w.key("routes");
  w.begin_array();
  for (const SafeRouteDelivery& route : state.safe_routes) {
    w.begin_object();
    text(w, "delivery_id", route.delivery_id);
    text(w, "name", route.name);
    w.key("parameters");
    // The member names in this object come from the route's data, and a route without parameters
    // gets an empty object.
    w.begin_object();
    // The map keeps its names in byte order.
    for (const auto& [name, value] : route.parameters) text(w, name, value);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::string snapshot_referral_status(const RuntimeState& state) {
  std::string out = buffer();
  JsonWriter w(out);
  open_view(w, &state);
  w.key("status");
  // Null means that no status is held, which differs from a status whose counts are zero.
  if (state.referral_status) write_status(w, *state.referral_status);
  else w.null();
  w.end_object();
  return out;
}

std::string snapshot_attribution_touch(const RuntimeState& state) {
  std::string out = buffer();
  JsonWriter w(out);
  open_view(w, &state);
  // An empty touch lets a missing one take the same path as one with no fields set. It is a named
  // local because the reference below may bind to it, and const so that both arms match and
  // nothing is copied.
  const PublishedTouch none;
  const PublishedTouch& touch = state.attribution_touch ? *state.attribution_touch : none;
  // "none" covers both a missing touch and a touch without a kind.
  text(w, "touch_kind", touch.touch_kind ? wire::spelling(*touch.touch_kind) : std::string_view("none"));
  optional_text(w, "paid_network_id", touch.paid_network_id);
  optional_text(w, "paid_campaign_id", touch.paid_campaign_id);
  w.key("acquisition");
  if (!touch.acquisition) {
    w.null();
  } else {
    w.begin_object();
    text(w, "source", touch.acquisition->source);
    text(w, "medium", touch.acquisition->medium);
    optional_text(w, "campaign", touch.acquisition->campaign);
    optional_text(w, "campaign_id", touch.acquisition->campaign_id);
    w.end_object();
  }
  w.end_object();
  return out;
}

std::string snapshot_share_assets(const ShareAssets& assets) {
  std::string out = buffer();
  JsonWriter w(out);
  // There is no RuntimeState here to take a counter from, so the text carries no change sequence.
  open_view(w, nullptr);
  text(w, "personal_link", assets.personal_link);
  text(w, "referral_code", assets.referral_code);
  optional_text(w, "campaign_id", assets.campaign_id);
  text(w, "qr_payload", assets.qr_payload);
  w.end_object();
  return out;
}

std::string snapshot_installer_token(std::string_view token, HandoffSource source) {
  std::string out = buffer();
  JsonWriter w(out);
  open_view(w, nullptr);
  // The token is written in full, not shortened or masked.
  text(w, "token", token);
  text(w, "source", handoff_source_word(source));
  w.end_object();
  return out;
}

// Copies chosen fields section by section, so a field added to the state does not appear until a
// line is added here. The identity section leaves out the personal link and the referral code.
std::string snapshot_diagnostic(const RuntimeState& state) {
  std::string out = buffer();
  JsonWriter w(out);
  open_view(w, &state);
  text(w, "sdk_version", kSdkVersion);

  const IdentityView& identity = state.identity;
  w.key("identity");
  w.begin_object();
  optional_text(w, "installation_id", identity.installation_id);
  text(w, "key_thumbprint", identity.key_thumbprint);
  text(w, "credential_protection", identity.credential_protection);
  text(w, "fraud_confidence", identity.fraud_confidence);
  root_reset_reason(w, identity);
  optional_text(w, "activated_at", identity.activated_at);
  count(w, "sequence_reserved", identity.sequence_reserved);
  w.end_object();

  w.key("startup");
  w.begin_object();
  optional_text(w, "block_reason", state.startup_block_reason);
  // The startup error alone; the configuration error has its own member under sdk_config.
  optional_text(w, "last_error_code", state.last_error_code);
  w.end_object();

  w.key("sdk_config");
  w.begin_object();
  w.key("config_version");
  if (state.config_version) w.integer(*state.config_version);
  else w.null();
  text(w, "freshness", state.config_word);
  w.key("effective_modules");
  w.begin_array();
  // In the configuration's module order; push_registration and
  // integrity_evidence have no switch because they are never on.
  const ModuleSwitches& m = state.modules;
  // This switch has more than two values, and just "on" is listed. The modules below do not depend
  // on it, so one can appear without "sdk".
  if (m.sdk == SdkSwitch::on) w.string("sdk");
  if (m.referrals) w.string("referrals");
  if (m.event_ingestion) w.string("event_ingestion");
  if (m.activity) w.string("activity");
  if (m.campaign_share_assets) w.string("campaign_share_assets");
  if (m.paid_attribution) w.string("paid_attribution");
  w.end_array();
  optional_text(w, "last_error_code", state.config_last_error_code);
  w.end_object();

  const EventRuntimeView& events = state.event_runtime;
  w.key("event_runtime");
  w.begin_object();
  flag(w, "active", events.active);
  // An empty status reads as "stopped". Both arms are views, so no temporary string is built.
  text(w, "status", events.status.empty() ? std::string_view("stopped") : std::string_view(events.status));
  optional_text(w, "code", events.code);
  count(w, "pending_persistence", events.pending_persistence);
  // A constant placed beside the current figure, so a reader can see how full it is, for example 3
  // of 513.
  count(w, "pending_persistence_capacity", kPendingPersistenceCapacity);
  count(w, "queued_events", events.queued_events);
  count(w, "blocked_events", events.blocked_events);
  count(w, "last_sequence", events.last_sequence);
  optional_text(w, "last_delivery_code", events.last_delivery_code);
  optional_text(w, "storage_incident", events.storage_incident);
  w.end_object();

  w.key("referral_commands");
  w.begin_object();
  count(w, "pending", state.referral_commands.pending);
  optional_text(w, "last_failure_code", state.referral_commands.last_failure_code);
  flag(w, "incoming_link_rejected", state.referral_commands.incoming_link_rejected);
  w.end_object();

  w.key("referral_state_sync");
  w.begin_object();
  flag(w, "active", state.referral_sync.active);
  flag(w, "pending", state.referral_sync.pending);
  optional_text(w, "last_failure_code", state.referral_sync.last_failure_code);
  w.end_object();

  w.key("privacy_support_code");
  w.begin_object();
  text(w, "protection", state.privacy_code.protection);
  flag(w, "registered", state.privacy_code.registered);
  optional_text(w, "last_registration_error_code", state.privacy_code.last_registration_error_code);
  w.end_object();

  w.key("paid_evidence");
  // Null means no status is held, unlike an object that says inactive and has no subjects.
  if (!state.paid_evidence) {
    w.null();
  } else {
    const PaidEvidenceStatus& paid = *state.paid_evidence;
    w.begin_object();
    flag(w, "active", paid.active);
    optional_text(w, "debug_overrides", paid.debug_overrides);
    w.key("subjects");
    w.begin_array();
    for (const PaidSubjectView& subject : paid.subjects) write_paid_subject(w, subject);
    w.end_array();
    // Kept apart from the failure code that each subject carries.
    optional_text(w, "last_failure_code", paid.last_failure_code);
    w.end_object();
  }
  w.end_object();
  return out;
}

}  // namespace mivo
