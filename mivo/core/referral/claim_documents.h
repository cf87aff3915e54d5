// The records of the back end's answer to a touch claim (the wrapper of schemas
// 3 and 4 with its candidate, safe route, paid binding and acquisition, and the
// older schema 2 answer), the hand-off record the claim request carries, and the
// two small text writers of the attribution touch view and the claim request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mivo/core/json/json_value.h"
#include "mivo/core/wire/checks/installation_id.h"
#include "mivo/core/wire/checks/safe_route.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/reader.h"
#include "mivo/core/wire/record.h"

namespace mivo {

// One candidate as the answer carries it. ClaimWrapperWire holds it as an optional, while
// ClaimV2Wire holds it directly and so cannot express an answer without one.
struct Candidate {
  CandidateKind kind = CandidateKind::link;
  std::string parent_installation_id;
  // Kept as text; nothing in this record parses it as a time.
  std::string occurred_at;
  std::int64_t receipt_sequence = 0;
  bool valid = false;
  std::optional<std::string> reason;
  std::optional<std::string> disposition;

  static constexpr std::string_view wire_name = "Candidate";
  // ClaimV2Wire sets this flag too; the other records declared here do not.
  static constexpr bool wire_array_drops_trailing_optionals = true;
  // Pairs each JSON key with its field. A field added to the struct needs a row here as well,
  // because this tuple is the only place that gives it a key, whereas the defaulted operator==
  // picks it up by itself. Changing a quoted key changes the wire format; renaming a field only
  // changes its pointer. Among these rows only parent_installation_id has a content rule attached,
  // and reason and disposition are marked to be left out when unset.
  static constexpr auto wire_members() {
    using wire::member;
    using wire::WhenAbsent;
    using C = Candidate;
    return std::tuple{member("kind", &C::kind),
                      member("parent_installation_id", &C::parent_installation_id, InstallationIdRule{}),
                      member("occurred_at", &C::occurred_at),
                      member("receipt_sequence", &C::receipt_sequence),
                      member("valid", &C::valid),
                      member("reason", &C::reason, WhenAbsent::left_out),
                      member("disposition", &C::disposition, WhenAbsent::left_out)};
  }
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The paid side of a claim. No row below attaches a content rule, so the ID prefixes, the name
// limits and the expiry format are checked by validate_paid_touch, which has to be called
// separately.
struct PaidTouchClaim {
  std::string paid_network_id;
  std::string paid_campaign_id;
  // validate_paid_touch accepts an empty list and at most ten distinct names, each of 1 to 64
  // bytes and not starting with "_system".
  std::vector<std::string> payable_event_names;
  // Stays text; validate_paid_touch requires that it parses but does not compare it with the
  // current time.
  std::string conversion_window_expires_at;

  static constexpr std::string_view wire_name = "PaidTouchClaim";
  static constexpr auto wire_members() {
    using wire::member;
    using P = PaidTouchClaim;
    return std::tuple{member("paid_network_id", &P::paid_network_id), member("paid_campaign_id", &P::paid_campaign_id),
                      member("payable_event_names", &P::payable_event_names),
                      member("conversion_window_expires_at", &P::conversion_window_expires_at)};
  }
  // Compares field by field, so the same event names in a different order make two claims unequal.
  friend bool operator==(const PaidTouchClaim&, const PaidTouchClaim&) = default;
};

// Where an installation came from. campaign and campaign_id must both be set or both be null; the
// type allows the mixed states, and validate_acquisition rejects them.
struct Acquisition {
  std::string source;
  std::string medium;
  // Null means no campaign. An empty string counts as a present campaign and fails the lower bound
  // of 1 in validate_acquisition.
  std::optional<std::string> campaign;
  std::optional<std::string> campaign_id;

  static constexpr std::string_view wire_name = "Acquisition";
  static constexpr auto wire_members() {
    using wire::member;
    // The two campaign rows are not marked left out, unlike Candidate's optionals, so unset ones
    // are written as null:
    // {"source":"newsletter","medium":"email","campaign":null,"campaign_id":null}.
    return std::tuple{member("source", &Acquisition::source), member("medium", &Acquisition::medium),
                      member("campaign", &Acquisition::campaign), member("campaign_id", &Acquisition::campaign_id)};
  }
  friend bool operator==(const Acquisition&, const Acquisition&) = default;
};

// The answer of claim schemas 3 and 4 (schema 3 carries no `acquisition`).
struct ClaimWrapperWire {
  // Starts at 0, which is neither 3 nor 4. The struct does not tie the number to whether
  // acquisition is present.
  std::int32_t schema_version = 0;
  TouchKind touch_kind = TouchKind::referral;
  std::optional<Candidate> candidate;
  std::optional<SafeRouteDelivery> safe_route;
  // The type does not link this to acquisition, which is why validate_acquisition takes the paid
  // campaign ID as a separate argument.
  std::optional<PaidTouchClaim> paid;
  std::optional<Acquisition> acquisition;

  static constexpr std::string_view wire_name = "ClaimWrapperWire";
  static constexpr auto wire_members() {
    using wire::member;
    using W = ClaimWrapperWire;
    return std::tuple{member("schema_version", &W::schema_version), member("touch_kind", &W::touch_kind),
                      member("candidate", &W::candidate),           member("safe_route", &W::safe_route),
                      member("paid", &W::paid),                     member("acquisition", &W::acquisition)};
  }
  // The defaulted comparison needs every member type to be comparable, SafeRouteDelivery included.
  friend bool operator==(const ClaimWrapperWire&, const ClaimWrapperWire&) = default;
};

// The answer of claim schema 2, read from its text.
struct ClaimV2Wire {
  std::int32_t schema_version = 0;
  Candidate candidate;
  std::optional<SafeRouteDelivery> safe_route;

  static constexpr std::string_view wire_name = "ClaimV2Wire";
  static constexpr bool wire_array_drops_trailing_optionals = true;
  static constexpr auto wire_members() {
    using wire::member;
    return std::tuple{member("schema_version", &ClaimV2Wire::schema_version),
                      member("candidate", &ClaimV2Wire::candidate), member("safe_route", &ClaimV2Wire::safe_route)};
  }
  friend bool operator==(const ClaimV2Wire&, const ClaimV2Wire&) = default;
};

// Where the installer's hand-off token was found; written only, in the claim request.
struct TouchClaimHandoff {
  std::string source;

  static constexpr std::string_view wire_name = "TouchClaimHandoff";
  static constexpr auto wire_members() { return std::tuple{wire::member("source", &TouchClaimHandoff::source)}; }
  friend bool operator==(const TouchClaimHandoff&, const TouchClaimHandoff&) = default;
};

// Readers from a parsed value, under the shared reading rules.
inline wire::ReadResult<ClaimWrapperWire> touch_claim_from_value(const JsonValue& v) {
  return wire::read_record<ClaimWrapperWire>(v);
}
inline wire::ReadResult<Candidate> candidate_from_value(const JsonValue& v) { return wire::read_record<Candidate>(v); }
inline wire::ReadResult<SafeRouteDelivery> safe_route_delivery_from_value(const JsonValue& v) {
  return wire::read_record<SafeRouteDelivery>(v);
}
inline wire::ReadResult<PaidTouchClaim> paid_touch_claim_from_value(const JsonValue& v) {
  return wire::read_record<PaidTouchClaim>(v);
}
inline wire::ReadResult<Acquisition> acquisition_from_value(const JsonValue& v) {
  return wire::read_record<Acquisition>(v);
}

// Appends {"source":…,"medium":…,"campaign":…|null,"campaign_id":…|null}.
void acquisition_write_json(const Acquisition& acquisition, std::string& out);
// Appends {"source":…}.
void touch_claim_handoff_write_json(std::string_view source, std::string& out);

}  // namespace mivo
