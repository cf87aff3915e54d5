// The back end's answers in the paid-evidence exchange (challenge with its
// IP-lookup providers and TPM activation, evidence receipt, pending
// conversions), read from already parsed values after the exchange has checked
// their exact member sets, and the text of a failed TPM evidence stage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mivo/core/json/json_value.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/reader.h"
#include "mivo/core/wire/record.h"

namespace mivo {

// One service the client may ask for its public address. The provider and endpoint must be
// present, while api_key may be null or left out.
struct LookupProvider {
  LookupProviderKind provider = LookupProviderKind::ip_api_free_v1;
  std::string endpoint;
  std::optional<std::string> api_key;  // a secret: never logged or put in a message

  static constexpr std::string_view wire_name = "LookupProvider";
  // Ties wire names to fields for wire::read_record. The order here is also the order of the array
  // form, so moving an entry changes which array position fills which field.
  static constexpr auto wire_members() {
    using wire::member;
    return std::tuple{member("provider", &LookupProvider::provider), member("endpoint", &LookupProvider::endpoint),
                      member("api_key", &LookupProvider::api_key)};
  }
  friend bool operator==(const LookupProvider&, const LookupProvider&) = default;
};

// One entry of PendingConversionsResponse. Both texts are required and an extra member makes the
// read fail, so a new wire field has to be added here before it can be accepted.
struct PendingConversion {
  std::string subject_id;
  std::string event_name;

  static constexpr std::string_view wire_name = "PendingConversion";
  static constexpr auto wire_members() {
    using wire::member;
    return std::tuple{member("subject_id", &PendingConversion::subject_id),
                      member("event_name", &PendingConversion::event_name)};
  }
  friend bool operator==(const PendingConversion&, const PendingConversion&) = default;
};

// Nested inside PaidChallenge as an object. A bare string in its place is refused, even though
// there is just one field.
struct Activation {
  std::string id_activation;

  static constexpr std::string_view wire_name = "Activation";
  static constexpr auto wire_members() { return std::tuple{wire::member("id_activation", &Activation::id_activation)}; }
  friend bool operator==(const Activation&, const Activation&) = default;
};

// The reader checks the shape alone: the texts are taken as they come, so observed_ip and
// expires_at are not parsed as an address or a time here. Code that needs those meanings must do
// its own parsing.
struct PaidChallenge {
  std::string challenge_id;
  std::string nonce;
  std::string observed_ip;
  std::vector<LookupProvider> ip_lookup_providers;
  std::string expires_at;
  // Required despite its default: a challenge without it is refused, and so is 0 in place of
  // false.
  bool replayed = false;
  // Null and a missing member both leave this empty, so a caller cannot tell them apart.
  std::optional<Activation> tpm_activation;

  static constexpr std::string_view wire_name = "PaidChallenge";
  static constexpr auto wire_members() {
    using wire::member;
    using C = PaidChallenge;
    return std::tuple{member("challenge_id", &C::challenge_id), member("nonce", &C::nonce),
                      member("observed_ip", &C::observed_ip),   member("ip_lookup_providers", &C::ip_lookup_providers),
                      member("expires_at", &C::expires_at),     member("replayed", &C::replayed),
                      member("tpm_activation", &C::tpm_activation)};
  }
  friend bool operator==(const PaidChallenge&, const PaidChallenge&) = default;
};

// The answer to submitted evidence. A default-built receipt is pending and not replayed.
struct PaidEvidenceReceipt {
  std::string evidence_id;
  // Accepted as a plain word or as an object with one null member, so "decided" and
  // {"decided":null} mean the same state.
  DecisionState decision_state = DecisionState::pending;
  // Text or nothing; a number makes the whole receipt fail.
  std::optional<std::string> recollect_after;
  bool replayed = false;

  static constexpr std::string_view wire_name = "PaidEvidenceReceipt";
  // In array form, ["e","recheck",null,true] fills evidence_id, decision_state, recollect_after
  // and replayed in turn.
  static constexpr auto wire_members() {
    using wire::member;
    using R = PaidEvidenceReceipt;
    return std::tuple{member("evidence_id", &R::evidence_id), member("decision_state", &R::decision_state),
                      member("recollect_after", &R::recollect_after), member("replayed", &R::replayed)};
  }
  friend bool operator==(const PaidEvidenceReceipt&, const PaidEvidenceReceipt&) = default;
};

// The list may be empty but must be there: {"conversions":[]} reads well, while {} fails. One bad
// entry fails the whole response.
struct PendingConversionsResponse {
  std::vector<PendingConversion> conversions;

  static constexpr std::string_view wire_name = "PendingConversionsResponse";
  static constexpr auto wire_members() {
    return std::tuple{wire::member("conversions", &PendingConversionsResponse::conversions)};
  }
  friend bool operator==(const PendingConversionsResponse&, const PendingConversionsResponse&) = default;
};

// This reader and those below just choose the record type; names and required members come from
// that type's wire_members. Callers must check the ReadResult before using its value.
inline wire::ReadResult<LookupProvider> lookup_provider_from_value(const JsonValue& v) {
  return wire::read_record<LookupProvider>(v);
}
inline wire::ReadResult<PendingConversion> pending_conversion_from_value(const JsonValue& v) {
  return wire::read_record<PendingConversion>(v);
}
inline wire::ReadResult<PaidChallenge> evidence_challenge_from_value(const JsonValue& v) {
  return wire::read_record<PaidChallenge>(v);
}
inline wire::ReadResult<Activation> tpm_activation_from_value(const JsonValue& v) {
  return wire::read_record<Activation>(v);
}
inline wire::ReadResult<PaidEvidenceReceipt> evidence_decision_from_value(const JsonValue& v) {
  return wire::read_record<PaidEvidenceReceipt>(v);
}
inline wire::ReadResult<PendingConversionsResponse> pending_conversions_from_value(const JsonValue& v) {
  return wire::read_record<PendingConversionsResponse>(v);
}

// The TPM evidence stages, in their internal order.
enum class TpmStage : std::uint8_t {
  // The numbers index the word table in display_tpm_stage, where certify is 9 and attestation 10.
  // A stage added in the middle needs its word at the same position, or later stages print the
  // wrong word.
  presence, privilege, residency, ek_public, ak_lookup, ak_create, activate, open_keys, read_public, certify, attestation
};

// Which stage failed and its 32-bit code, whose width is what fixes the printed form at eight hex
// digits.
struct TpmFailure {
  TpmStage stage = TpmStage::presence;
  std::uint32_t code = 0;
};

// "certify:0x00000001": the stage word, ":0x", eight lower-case hex digits.
std::string display_tpm_stage(const TpmFailure& failure);

}  // namespace mivo
