/*
 * Reads the back end's three JSON answers into typed records and writes the bodies of the three
 * requests. A reader works in stages: size, strict document check and generic parse in
 * answer_value, then exact member names on the generic value, then the typed read, then the rules
 * on single values. The first stage that fails decides the failure returned, so moving a check
 * changes which sentence a caller sees. The request writers check their arguments before writing a
 * byte, append members in a fixed order through JsonWriter and end in finished.
 */
#include "mivo/core/paid/wire/paid_exchange.h"

#include <utility>

#include "mivo/core/config/paid_inputs.h"
#include "mivo/core/json/bounded.h"
#include "mivo/core/text/base64.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/text/utf8.h"
#include "mivo/core/time/timestamp.h"
#include "mivo/core/wire/exact_members.h"
#include "mivo/core/wire/json_writer.h"
#include "mivo/core/wire/paid/ip_literal.h"

namespace mivo {
namespace {

// The tests compare these sentences word for word. Some failures come from elsewhere instead: the
// document check, the timestamp and base64 readers and the lookup provider check return their own.
constexpr Failure kSizeInvalid{"paid evidence document size is invalid"};
constexpr Failure kChallengeMembers{"challenge response members are not exact"};
constexpr Failure kProviderMembers{"IP lookup provider members are not exact"};
constexpr Failure kActivationMembers{"TPM activation members are not exact"};
constexpr Failure kChallengeId{"paid evidence challenge ID is invalid"};
constexpr Failure kNonce{"paid evidence nonce is invalid"};
constexpr Failure kObservedIp{"observed IP address is invalid"};
constexpr Failure kTooManyProviders{"at most two IP lookup providers are supported"};
constexpr Failure kProvidersNotUnique{"IP lookup providers must be unique"};
constexpr Failure kActivationSize{"TPM activation blob is empty or over 2 KiB"};
constexpr Failure kReceiptMembers{"evidence response members are not exact"};
constexpr Failure kEvidenceId{"paid evidence ID is invalid"};
constexpr Failure kConversionMembers{"pending conversion members are not exact"};
constexpr Failure kConversionBound{"pending conversions exceed their bound"};
constexpr Failure kConversionSubject{"conversion evidence subject must be a canonical lowercase event ID"};
constexpr Failure kConversionName{"paid conversion event name is invalid"};
constexpr Failure kInstallationId{"installation ID is invalid"};
constexpr Failure kIdempotencyKey{"paid evidence idempotency key is invalid"};
constexpr Failure kSubject{"paid evidence subject is invalid"};
constexpr Failure kGateMismatch{"the IP lookup is skipped exactly when the route gate reports a VPN"};
constexpr Failure kPayload{"paid evidence payload does not serialize"};
constexpr Failure kEvidenceNotObject{"paid evidence must be an object"};
constexpr Failure kDigest{"paid evidence digest is invalid"};
constexpr Failure kNotSerialized{"request does not serialize"};

// Plain ASCII ranges, so the result depends on no locale and bytes above 0x7F are refused.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Steps shared by the three answers: size, UTF-8, one strict value with only
// white space around it, then the generic value.
Checked<JsonValue> answer_value(std::string_view body) {
  // Size is tested before any byte is looked at, and an empty body gets the size failure, not a
  // JSON one. 1,048,576 bytes pass; 1,048,577 do not.
  if (body.empty() || body.size() > kPaidAnswerLimit) return kSizeInvalid;
  // Its failures are passed on unchanged, so a caller sees texts such as "trailing JSON content"
  // or "duplicate JSON object member".
  Checked<std::string_view> text = json_check_document(body, kPaidAnswerLimit);
  if (!text) return text.failure();
  std::optional<JsonValue> value = json_parse_value(*text);
  if (!value) return kJsonSchemaMismatch;
  return std::move(*value);
}

// An install must name the installation itself, while any other purpose needs a canonical UUID.
// The equality test is enough for an install because both callers have already checked the form of
// installation_id.
bool subject_fits(std::string_view installation_id, SubjectPurpose purpose, std::string_view subject_id) {
  return purpose == SubjectPurpose::install ? subject_id == installation_id : is_canonical_uuid(subject_id);
}

// Uses the enumerator's number as an index into the spellings, so that table must keep the order
// of the enumerators and have an entry for each value passed in.
template <class E>
std::string_view spelling(E value) {
  return wire::EnumSpec<E>::spellings[static_cast<std::size_t>(value)];
}

// Last step of the request writers. UTF-8 is checked on the finished text, which catches a bad
// byte wherever it came in, for example a "\xff" deep inside the evidence object.
Checked<std::string> finished(std::string body) {
  if (!utf8_valid(body)) return kNotSerialized;
  return body;
}

}  // namespace

bool is_idempotency_key(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

bool is_canonical_uuid(std::string_view text) {
  // The length test comes first because the loop and the final look at index 14 rely on it.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!is_lower_hex(text[i])) {
      return false;
    }
  }
  // The loop has already accepted this character as hex; here 0, 6 to 9 and a to f drop out. The
  // variant digit at index 19 is left unchecked, so "0" passes there.
  return text[14] >= '1' && text[14] <= '5';
}

bool is_base64url_43(std::string_view text) {
  // Length and alphabet are the whole test: the text is not decoded, and "+", "/" and "=" are
  // refused.
  if (text.size() != 43) return false;
  for (const char c : text) {
    if (!is_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool is_paid_identifier(std::string_view text, std::string_view prefix) {
  // With a four-character prefix the text must be exactly 36 long. The length test also guarantees
  // that substr below starts within the text.
  if (text.size() != prefix.size() + 32 || !text.starts_with(prefix)) return false;
  for (const char c : text.substr(prefix.size())) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

// Names are checked on the generic value before the typed read, so a missing or extra member gets
// a sentence of its own, not the general schema failure. Value rules follow, in the order the
// tests expect.
Checked<PaidChallengeAnswer> paid_challenge_read(std::string_view body) {
  Checked<JsonValue> value = answer_value(body);
  if (!value) return value.failure();
  const JsonValue& v = *value;
  if (!wire::object_has_exact_members<PaidChallenge>(v)) return kChallengeMembers;
  // The exact-member check above has established that this name and "tpm_activation" are present,
  // so both lookups find a value.
  const JsonValue& providers = v["ip_lookup_providers"];
  if (!providers.is_array()) return kProviderMembers;
  // Runs over the whole list before its length is judged: three entries of which one is malformed
  // give kProviderMembers, not kTooManyProviders.
  for (const JsonValue& p : providers) {
    if (!wire::object_has_exact_members(p, {"provider", "endpoint", "api_key"})) return kProviderMembers;
  }
  const JsonValue& activation = v["tpm_activation"];
  // The member has to be present, but null is its way of saying that there is no activation.
  if (!activation.is_null() && !wire::object_has_exact_members(activation, {"id_activation"})) {
    return kActivationMembers;
  }
  wire::ReadResult<PaidChallenge> typed = evidence_challenge_from_value(v);
  // Wrong types and unknown enum spellings, such as a provider kind "other_v9", end in this one
  // sentence.
  if (!typed) return kJsonSchemaMismatch;
  PaidChallenge& c = *typed;

  if (!is_paid_identifier(c.challenge_id, "pch_")) return kChallengeId;
  if (!is_base64url_43(c.nonce)) return kNonce;
  if (c.observed_ip.size() < 2 || c.observed_ip.size() > 45 || !ip_parse_canonical(c.observed_ip).valid()) {
    return kObservedIp;
  }
  // Comes before the pairwise loop, which therefore compares one pair at most.
  if (c.ip_lookup_providers.size() > kPaidMostProviders) return kTooManyProviders;
  for (std::size_t i = 0; i < c.ip_lookup_providers.size(); ++i) {
    // The entry's own rules run before the comparison with earlier ones, so a repeated provider
    // with a bad endpoint reports the endpoint.
    if (Checked<void> ok = config_check_lookup_provider(c.ip_lookup_providers[i]); !ok) return ok.failure();
    for (std::size_t j = 0; j < i; ++j) {
      if (c.ip_lookup_providers[j].provider == c.ip_lookup_providers[i].provider) return kProvidersNotUnique;
    }
  }
  Checked<UtcInstant> expires = parse_utc_timestamp(c.expires_at);
  if (!expires) return expires.failure();
  // Stays empty when the activation was null. Present but empty data is refused below, so a filled
  // blob holds at least one byte.
  std::optional<Bytes> blob;
  if (c.tpm_activation) {
    Checked<Bytes> decoded = base64_decode_canonical(c.tpm_activation->id_activation);
    if (!decoded) return decoded.failure();
    // The limit counts decoded bytes. 2,048 and 2,049 bytes both encode to 2,732 characters, so
    // the length of the base64 text could not tell them apart.
    if (decoded->empty() || decoded->size() > kPaidLargestActivation) return kActivationSize;
    blob = std::move(*decoded);
  }
  // Moves the strings and the list out of the typed value, so c must not be read after this apart
  // from the plain replayed flag.
  return PaidChallengeAnswer{.challenge_id = std::move(c.challenge_id),
                             .nonce = std::move(c.nonce),
                             .observed_ip = std::move(c.observed_ip),
                             .providers = std::move(c.ip_lookup_providers),
                             .id_activation = std::move(blob),
                             .expires_at = *expires,
                             .replayed = c.replayed};
}

Checked<PaidEvidenceAnswer> paid_evidence_receipt_read(std::string_view body) {
  Checked<JsonValue> value = answer_value(body);
  if (!value) return value.failure();
  // "recollect_after" must be present even when it is null; leaving it out fails here.
  if (!wire::object_has_exact_members<PaidEvidenceReceipt>(*value)) return kReceiptMembers;
  wire::ReadResult<PaidEvidenceReceipt> typed = evidence_decision_from_value(*value);
  if (!typed) return kJsonSchemaMismatch;
  PaidEvidenceReceipt& r = *typed;
  if (!is_paid_identifier(r.evidence_id, "pev_")) return kEvidenceId;
  // Null leaves this empty, while a text that is no timestamp fails the whole read.
  std::optional<UtcInstant> recollect;
  if (r.recollect_after) {
    Checked<UtcInstant> at = parse_utc_timestamp(*r.recollect_after);
    if (!at) return at.failure();
    recollect = *at;
  }
  return PaidEvidenceAnswer{.evidence_id = std::move(r.evidence_id),
                            .decision_state = r.decision_state,
                            .recollect_after = recollect,
                            .replayed = r.replayed};
}

Checked<std::vector<PendingConversion>> pending_conversions_read(std::string_view body) {
  Checked<JsonValue> value = answer_value(body);
  if (!value) return value.failure();
  const JsonValue& v = *value;
  // The name check has to stand left of the "||": it ensures that "conversions" exists before the
  // lookup on the right.
  if (!wire::object_has_exact_members(v, {"conversions"}) || !v["conversions"].is_array()) return kConversionMembers;
  for (const JsonValue& entry : v["conversions"]) {
    if (!wire::object_has_exact_members(entry, {"subject_id", "event_name"})) return kConversionMembers;
  }
  wire::ReadResult<PendingConversionsResponse> typed = pending_conversions_from_value(v);
  if (!typed) return kJsonSchemaMismatch;
  std::vector<PendingConversion>& list = typed->conversions;
  // Sixteen entries pass and seventeen fail. A malformed entry is reported ahead of an excess,
  // because the names and types were checked earlier.
  if (list.size() > kPaidMostConversions) return kConversionBound;
  for (const PendingConversion& c : list) {
    if (!is_canonical_uuid(c.subject_id)) return kConversionSubject;
    // The name must have 1 to 64 bytes; "_system_open" is refused for its prefix, while "system"
    // is accepted.
    if (!text_is_clean(c.event_name, 1, 64) || c.event_name.starts_with("_system")) return kConversionName;
  }
  // list is a reference into typed, so a plain return would copy the vector; the move hands over
  // its storage.
  return std::move(list);
}

Checked<std::string> paid_challenge_request_json(std::string_view installation_id, std::string_view idempotency_key,
                                                 SubjectPurpose purpose, std::string_view subject_id,
                                                 const std::optional<TpmActivationRequest>& activation) {
  // Checked first because subject_fits compares an install's subject with this ID and relies on
  // its form.
  if (!is_paid_identifier(installation_id, "ins_")) return kInstallationId;
  if (!is_idempotency_key(idempotency_key)) return kIdempotencyKey;
  if (!subject_fits(installation_id, purpose, subject_id)) return kSubject;
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.key("installation_id");
  w.string(installation_id);
  w.key("idempotency_key");
  w.string(idempotency_key);
  w.key("purpose");
  w.string(spelling(purpose));
  w.key("subject_id");
  w.string(subject_id);
  // Without an activation the member is left out altogether, unlike in the answer, where it must
  // be present as null.
  if (activation) {
    w.key("tpm_activation");
    w.begin_object();
    w.key("ek_public");
    w.string(base64_encode_padded(activation->ek_public));
    w.key("ak_id_binding");
    w.string(base64_encode_padded(activation->ak_id_binding));
    w.end_object();
  }
  w.end_object();
  return finished(std::move(out));
}

Checked<JsonValue> paid_evidence_object_build(const PaidEvidencePayload& inputs) {
  if (!is_paid_identifier(inputs.challenge_id, "pch_")) return kChallengeId;
  if (!is_paid_identifier(inputs.installation_id, "ins_")) return kInstallationId;
  if (!subject_fits(inputs.installation_id, inputs.purpose, inputs.subject_id)) return kSubject;
  if (inputs.observed_ip.empty() || inputs.observed_ip.size() > 45 || !ip_parse_canonical(inputs.observed_ip).valid()) {
    return kObservedIp;
  }
  // Compares two yes-or-no facts: a VPN route needs a skipped lookup, and any other route needs
  // one that was not skipped. A VPN gate with status unavailable gives false against true and
  // fails.
  const bool skipped = inputs.ip_lookup.status == LookupStatus::skipped_route_vpn;
  if (skipped != (inputs.route_gate == RouteGate::vpn)) return kGateMismatch;
  JsonValue object = evidence_to_json_value(inputs);
  if (!object.is_object()) return kPayload;
  return object;
}

JsonValue tpm_attestation_to_json_value(const TpmAttestation& attestation) {
  // Tells an unset part from an empty one: unset becomes null, set but empty becomes "".
  const auto bytes_or_null = [](const std::optional<Bytes>& b) -> JsonValue {
    return b ? JsonValue(base64_encode_padded(*b)) : JsonValue(nullptr);
  };
  JsonValue out = JsonValue::object();
  out["activation_secret"] = bytes_or_null(attestation.activation_secret);
  out["certify_info"] = bytes_or_null(attestation.certify_info);
  out["certify_signature"] = bytes_or_null(attestation.certify_signature);
  // The array is created before the loop, so no certificates still gives [] and not a missing
  // member.
  out["ek_certificates"] = JsonValue::array();
  for (std::string& text : base64_encode_each(attestation.ek_certificates)) {
    out["ek_certificates"].push_back(std::move(text));
  }
  out["key_public"] = bytes_or_null(attestation.key_public);
  out["local_test"] = attestation.local_test ? JsonValue(*attestation.local_test) : JsonValue(nullptr);
  out["status"] = std::string(tpm_attestation_status_text(attestation.status));
  return out;
}

Checked<std::string> paid_evidence_request_json(std::string_view installation_id, std::string_view challenge_id,
                                                const JsonValue& evidence, std::string_view evidence_digest,
                                                const TpmAttestation& attestation) {
  if (!is_paid_identifier(installation_id, "ins_")) return kInstallationId;
  if (!is_paid_identifier(challenge_id, "pch_")) return kChallengeId;
  if (!evidence.is_object()) return kEvidenceNotObject;
  // Checks the form of the digest; it is not compared with the evidence.
  if (!is_base64url_43(evidence_digest)) return kDigest;
  const JsonValue tpm = tpm_attestation_to_json_value(attestation);
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.key("installation_id");
  w.string(installation_id);
  w.key("challenge_id");
  w.string(challenge_id);
  w.key("evidence");
  w.value(evidence);
  w.key("evidence_digest");
  w.string(evidence_digest);
  w.key("tpm_attestation");
  w.value(tpm);
  w.end_object();
  // The UTF-8 check matters most here, since evidence is the one argument whose strings have not
  // been checked above.
  return finished(std::move(out));
}

Checked<std::string> pending_conversions_request_json(std::string_view installation_id) {
  if (!is_paid_identifier(installation_id, "ins_")) return kInstallationId;
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.key("installation_id");
  w.string(installation_id);
  w.end_object();
  return finished(std::move(out));
}

}  // namespace mivo
