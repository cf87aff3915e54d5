/*
 * Turns the paid-evidence document into compact JSON and back, and holds the rules that a document
 * must meet whichever way it travels. Reading and validating are separate steps: the reader
 * settles the form of the text, while `paid_validate_document` judges the values, so a caller
 * needs both before it relies on a document. Validation goes from the top-level fields to the name
 * lists and then to the subjects, which are checked against the document around them. New subjects
 * and the decoded key binding are made here too, without running those checks.
 */
#include "mivo/core/paid/store/paid_document.h"

#include <algorithm>

#include "mivo/core/json/bounded.h"
#include "mivo/core/paid/schedule/schedule.h"
#include "mivo/core/text/base64.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/time/timestamp.h"
#include "mivo/core/wire/checks/installation_id.h"
#include "mivo/core/wire/reader.h"
#include "mivo/core/wire/writer.h"

namespace mivo {

namespace {

// Counts decoded bytes, not the base64url characters that are stored.
constexpr std::size_t kBindingLimit = 2048;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Refuses more than ten names, unclean or reserved ones, and repeats. Comparison is by exact
// bytes, so "purchase" and "Purchase" may stand together. An empty list passes.
bool event_names_valid(const std::vector<std::string>& names) {
  if (names.size() > kPaidNameLimit) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // The prefix alone is reserved: "_system" and "_systemx" fail, "_syste" and "x_system" pass.
    if (!text_is_clean(name, 1, 64) || name.starts_with("_system")) return false;
    // Comparing with the earlier names is enough to find any pair, and the limit of ten keeps this
    // to 45 comparisons.
    for (std::size_t j = 0; j < i; ++j) {
      if (names[j] == name) return false;
    }
  }
  return true;
}

// 43 characters is the length of 32 bytes in unpadded base64url. The alphabet is checked but the
// text is not decoded.
bool thumbprint_valid(std::string_view text) {
  return text.size() == 43 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_alnum(c) || c == '-' || c == '_'; });
}

// 36 lower-case characters 8-4-4-4-12, version digit 1 to 5.
bool canonical_uuid(std::string_view text) {
  // The length must be settled first, since the fixed positions below are read without a bounds
  // check.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  // Position 14 opens the third group: in "0b7e4d2c-1f3a-4c5d-..." it is the '4'.
  return text[14] >= '1' && text[14] <= '5';
}

bool idempotency_key(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

bool failure_code_valid(std::string_view text) {
  // The empty test comes first because `text[0]` and `begin() + 1` need at least one character.
  if (text.empty() || text.size() > 64 || text[0] < 'a' || text[0] > 'z') return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Stricter than parsing: "2024-03-01T08:00:00.000Z" is refused, as whole seconds are written
// without a fraction.
bool canonical_instant(std::string_view text) { return check_canonical_timestamp(text).ok(); }

Checked<void> validate_subject(const PaidEvidenceDocument& d, const Subject& s) {
  if (s.purpose == SubjectPurpose::conversion) {
    // The event name has to be in the document's own list, so a name must be added there before,
    // or together with, its subject. Testing the optional first guards the dereference.
    const bool listed = s.event_name && std::find(d.conversion_event_names.begin(), d.conversion_event_names.end(),
                                                  *s.event_name) != d.conversion_event_names.end();
    if (!canonical_uuid(s.subject_id) || !listed) return Failure{"conversion evidence subject is invalid"};
  } else if (s.subject_id != d.installation_id || s.event_name) {
    // Since subject IDs are unique within a document, this rule also limits it to one install
    // subject.
    return Failure{"install evidence subject must be the installation"};
  }
  if (!idempotency_key(s.attempt_key)) return Failure{"paid evidence attempt key is invalid"};
  if (!canonical_instant(s.created_at) || (s.not_before && !canonical_instant(*s.not_before))) {
    return Failure{"paid evidence times must be canonical instants"};
  }
  // Both limits are inclusive: 8 collections and 12 failures still pass.
  if (s.collections > 8 || s.failures > 12) return Failure{"paid evidence counts are invalid"};
  if (s.failure_code && !failure_code_valid(*s.failure_code)) return Failure{"paid evidence failure code is invalid"};
  if (s.decision_states.size() > kDecisionHistoryLimit) {
    return Failure{"paid evidence decision history exceeds its bound"};
  }
  return {};
}

}  // namespace

void paid_write_evidence_document(const PaidEvidenceDocument& document, std::string& buffer) {
  // Room for growth, not a limit; text already in the buffer is kept and the document follows it.
  buffer.reserve(buffer.size() + 128);
  wire::JsonWriter w(buffer);
  wire::write_record(w, document);
}

wire::ReadResult<PaidEvidenceDocument> paid_read_evidence_document(std::string_view text) {
  // Size and JSON form are settled before any record is built, and the record is read from the
  // view that this check returns.
  const Checked<std::string_view> checked = json_check_document(text, kPaidDocumentLimit);
  if (!checked) return wire::ReadFailure{wire::ReadFailureKind::unreadable_text, std::string(checked.failure().text())};
  return wire::read_record<PaidEvidenceDocument>(*checked);
}

// The first broken rule decides the message, so reordering the checks changes what callers see for
// a document with several faults.
Checked<void> paid_validate_document(const PaidEvidenceDocument& d) {
  if (d.schema_version != 1) return Failure{"paid evidence schema is unsupported"};
  if (!text_is_clean(d.bootstrap_generation, 1, 128)) return Failure{"bootstrap generation is invalid"};
  if (!thumbprint_valid(d.key_thumbprint)) return Failure{"key thumbprint is invalid"};
  if (!installation_id_valid(d.installation_id)) return Failure{"installation ID is invalid"};
  if (d.paid_touch) {
    if (!event_names_valid(d.paid_touch->payable_event_names)) return Failure{"payable event names are invalid"};
    // The expiry has to parse but need not be canonical: "2024-04-01T00:00:00.000Z" passes here,
    // although it would fail as a subject's `created_at`.
    if (!parse_utc_timestamp(d.paid_touch->conversion_window_expires_at)) {
      return Failure{"paid conversion window expiry is invalid"};
    }
  }
  // An absent binding is fine, but a present one must decode to 1 to 2,048 bytes.
  if (d.attestation_key_binding) {
    const Checked<Bytes> bytes = base64url_decode(*d.attestation_key_binding);
    if (!bytes || bytes->empty() || bytes->size() > kBindingLimit) return Failure{"attestation key binding is invalid"};
  }
  if (!event_names_valid(d.conversion_event_names)) return Failure{"paid conversion event names are invalid"};
  if (d.subjects.size() > kPaidSubjectLimit) return Failure{"paid evidence subjects exceed their bound"};
  for (std::size_t i = 0; i < d.subjects.size(); ++i) {
    // Uniqueness is tested before the subject's own rules, so a repeated ID is reported as such.
    // With at most 16 subjects the pairwise search stays small.
    for (std::size_t j = 0; j < i; ++j) {
      if (d.subjects[j].subject_id == d.subjects[i].subject_id) return Failure{"paid evidence subjects must be unique"};
    }
    if (Checked<void> s = validate_subject(d, d.subjects[i]); !s) return s;
  }
  return {};
}

Checked<Subject> paid_new_subject(SubjectPurpose purpose, std::string subject_id, std::optional<std::string> event_name,
                                  std::int64_t wall_clock_ms, std::string attempt_key) {
  // The bound itself is refused; the last accepted value is `kPaidTimeEndMs - 1`.
  if (wall_clock_ms >= kPaidTimeEndMs) return Failure{kPaidTimeOutOfRange};
  Checked<std::string> created = schedule_time_text(wall_clock_ms);
  if (!created) return created.failure();
  // Members not named here keep their defaults: active phase, zero counts and an empty history.
  // The ID, event name and attempt key are taken unchecked; `paid_validate_document` judges them
  // later.
  return Subject{.purpose = purpose,
                 .subject_id = std::move(subject_id),
                 .event_name = std::move(event_name),
                 .created_at = std::move(*created),
                 .attempt_key = std::move(attempt_key)};
}

std::optional<Bytes> paid_attestation_key_binding_bytes(const PaidEvidenceDocument& document) {
  if (!document.attestation_key_binding) return std::nullopt;
  Checked<Bytes> bytes = base64url_decode(*document.attestation_key_binding);
  // Undecodable text looks the same to the caller as an absent binding. The size rule is not
  // applied here.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace mivo
