// The records of paid-acquisition evidence that are not answers of the back end
// or host overrides: the stored paid-evidence document with its paid touch and
// subjects, and the IP-lookup result that goes into the evidence. The exchange
// answers and the device signals are declared beside their readers in
// mivo/core/wire/paid; all of them read and write through the wire layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/paid/device_signals.h"
#include "mivo/core/wire/paid/exchange_documents.h"
#include "mivo/core/wire/paid/paid_overrides.h"
#include "mivo/core/wire/record.h"

namespace mivo {

// Equality here and in the records below is memberwise. Lists compare element by element in order,
// and an absent optional differs from a present one that holds an empty text or a default value.
struct PaidTouchRecord {
  std::vector<std::string> payable_event_names;
  // Held as plain text: equality compares characters, so two spellings of the same moment count as
  // different, and the type itself checks no format.
  std::string conversion_window_expires_at;

  static constexpr std::string_view wire_name = "PaidTouchRecord";
  static constexpr auto wire_members() {
    using wire::member;
    // Each entry ties a wire name to a member pointer, so renaming the C++ member leaves the
    // stored name as it is. Records can also be read from arrays, which carry no names, so treat
    // the order of entries as part of the format.
    return std::tuple{member("payable_event_names", &PaidTouchRecord::payable_event_names),
                      member("conversion_window_expires_at", &PaidTouchRecord::conversion_window_expires_at)};
  }
  friend bool operator==(const PaidTouchRecord&, const PaidTouchRecord&) = default;
};

// A default-constructed subject is an active install subject with zero counts, empty texts and
// absent optionals. The type does not itself demand that the texts be filled.
struct Subject {
  SubjectPurpose purpose = SubjectPurpose::install;
  std::string subject_id;
  std::optional<std::string> event_name;
  std::string created_at;
  std::string attempt_key;
  SubjectPhase phase = SubjectPhase::active;
  std::optional<std::string> not_before;
  // Unsigned and starting at 0, so subtracting from a zero count would wrap to 4294967295.
  std::uint32_t collections = 0;
  std::uint32_t failures = 0;
  // Independent of decision_states: setting one does not touch the other, so code that changes a
  // decision has to handle both.
  std::optional<DecisionState> decision_state;
  std::optional<RouteGate> route_gate;
  std::optional<LookupStatus> lookup_status;
  std::optional<std::string> failure_code;
  std::vector<DecisionState> decision_states;

  static constexpr std::string_view wire_name = "Subject";
  static constexpr auto wire_members() {
    using wire::member;
    using wire::WhenAbsent;
    using S = Subject;
    // The six optional members are marked to be left out when absent, not written as null. The
    // other eight, zero counts and an empty decision_states among them, carry no such mark.
    return std::tuple{member("purpose", &S::purpose),
                      member("subject_id", &S::subject_id),
                      member("event_name", &S::event_name, WhenAbsent::left_out),
                      member("created_at", &S::created_at),
                      member("attempt_key", &S::attempt_key),
                      member("phase", &S::phase),
                      member("not_before", &S::not_before, WhenAbsent::left_out),
                      member("collections", &S::collections),
                      member("failures", &S::failures),
                      member("decision_state", &S::decision_state, WhenAbsent::left_out),
                      member("route_gate", &S::route_gate, WhenAbsent::left_out),
                      member("lookup_status", &S::lookup_status, WhenAbsent::left_out),
                      member("failure_code", &S::failure_code, WhenAbsent::left_out),
                      member("decision_states", &S::decision_states)};
  }
  friend bool operator==(const Subject&, const Subject&) = default;
};

struct PaidEvidenceDocument {
  std::uint32_t schema_version = 1;
  std::string bootstrap_generation;
  std::string key_thumbprint;
  std::string installation_id;
  // Absent and present-but-empty are two different states: a document with a default
  // PaidTouchRecord does not equal one without a touch.
  std::optional<PaidTouchRecord> paid_touch;
  std::optional<std::string> attestation_key_binding;
  std::vector<std::string> conversion_event_names;
  // Order counts in comparison, so the same subjects in another order make an unequal document.
  // Nothing in the type rules out two subjects with the same subject_id.
  std::vector<Subject> subjects;

  static constexpr std::string_view wire_name = "PaidEvidenceDocument";
  static constexpr auto wire_members() {
    using wire::member;
    using wire::WhenAbsent;
    using D = PaidEvidenceDocument;
    return std::tuple{member("schema_version", &D::schema_version),
                      member("bootstrap_generation", &D::bootstrap_generation),
                      member("key_thumbprint", &D::key_thumbprint),
                      member("installation_id", &D::installation_id),
                      member("paid_touch", &D::paid_touch, WhenAbsent::left_out),
                      member("attestation_key_binding", &D::attestation_key_binding, WhenAbsent::left_out),
                      member("conversion_event_names", &D::conversion_event_names),
                      member("subjects", &D::subjects)};
  }
  friend bool operator==(const PaidEvidenceDocument&, const PaidEvidenceDocument&) = default;
};

// Each flag has three states: true, false and absent. Absent is not equal to false, so do not
// collapse the two.
struct IpLookupFlags {
  std::optional<bool> proxy;
  std::optional<bool> vpn;
  std::optional<bool> tor;
  std::optional<bool> hosting;
  std::optional<bool> abuser;
  friend bool operator==(const IpLookupFlags&, const IpLookupFlags&) = default;
};

// Has no wire_members, unlike the stored records above; ip_lookup_to_json_value writes it by hand.
// The default is an unavailable status with all else absent.
struct IpLookupResult {
  LookupStatus status = LookupStatus::unavailable;
  std::optional<LookupProviderKind> provider;
  std::optional<std::string> ip;
  std::optional<std::string> country_code;
  // Absence has two levels: no flags object at all, which is written as null, or an object whose
  // single flags are absent, which is written with nulls inside.
  std::optional<IpLookupFlags> flags;
  std::optional<std::string> response_sha256;
  std::optional<std::string> looked_up_at;
  friend bool operator==(const IpLookupResult&, const IpLookupResult&) = default;
};

// All 14 members, the decision history element by element in order.
inline bool paid_subject_equal(const Subject& a, const Subject& b) { return a == b; }
// Order matters: payable names {a, b} and {b, a} make two unequal touches.
inline bool paid_touch_record_equal(const PaidTouchRecord& a, const PaidTouchRecord& b) { return a == b; }
// A deep copy: every text, list and subject is owned by the copy.
inline PaidEvidenceDocument paid_document_clone(const PaidEvidenceDocument& document) { return document; }

}  // namespace mivo
