// The paid-evidence exchange with the back end: the bodies of the challenge,
// evidence and pending-conversions requests, the strict readers of their three
// answers, and the identifier forms those messages share with the stored
// paid-evidence document. Every function is pure; a failure is one fixed
// sentence that never holds a byte of the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/paid/canonical/evidence_payload.h"
#include "mivo/core/paid/tpm/tpm_evidence.h"
#include "mivo/core/time/utc_instant.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/paid/exchange_documents.h"

namespace mivo {

// 1 to 128 bytes of A-Z a-z 0-9 "-" "." "_" "~".
bool is_idempotency_key(std::string_view text);
// 36 bytes of lower-case hex with "-" at 8, 13, 18, 23 and a version digit 1-5 at 14.
bool is_canonical_uuid(std::string_view text);
// 43 characters of the base64url alphabet (no padding).
bool is_base64url_43(std::string_view text);
// "ins_", "pch_" or "pev_" (the prefix given) followed by 32 lower-case hex digits.
bool is_paid_identifier(std::string_view text, std::string_view prefix);

inline constexpr std::size_t kPaidAnswerLimit = 1'048'576;
inline constexpr std::size_t kPaidMostProviders = 2;
inline constexpr std::size_t kPaidMostConversions = 16;
inline constexpr std::size_t kPaidLargestActivation = 2048;

// A challenge as the round uses it.
struct PaidChallengeAnswer {
  std::string challenge_id;
  std::string nonce;
  std::string observed_ip;  // as received
  std::vector<LookupProvider> providers;
  std::optional<Bytes> id_activation;  // decoded, 1 to 2,048 bytes
  UtcInstant expires_at;
  bool replayed = false;
};

struct PaidEvidenceAnswer {
  std::string evidence_id;
  DecisionState decision_state = DecisionState::pending;
  std::optional<UtcInstant> recollect_after;
  bool replayed = false;
};

Checked<PaidChallengeAnswer> paid_challenge_read(std::string_view body);
Checked<PaidEvidenceAnswer> paid_evidence_receipt_read(std::string_view body);
Checked<std::vector<PendingConversion>> pending_conversions_read(std::string_view body);

Checked<std::string> paid_challenge_request_json(std::string_view installation_id, std::string_view idempotency_key,
                                                 SubjectPurpose purpose, std::string_view subject_id,
                                                 const std::optional<TpmActivationRequest>& activation);
// The checks on the round's values, then the evidence object (platform "windows").
Checked<JsonValue> paid_evidence_object_build(const PaidEvidencePayload& inputs);
Checked<std::string> paid_evidence_request_json(std::string_view installation_id, std::string_view challenge_id,
                                                const JsonValue& evidence, std::string_view evidence_digest,
                                                const TpmAttestation& attestation);
Checked<std::string> pending_conversions_request_json(std::string_view installation_id);

// The `tpm_attestation` object: seven members, unfilled parts null, no
// certificates as [].
JsonValue tpm_attestation_to_json_value(const TpmAttestation& attestation);

}  // namespace mivo
