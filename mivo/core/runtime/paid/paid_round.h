// One evidence round for one paid-evidence subject: re-send a built request
// that was never answered, or gather everything afresh (TPM preparation,
// challenge, route gate, IP lookup, device signals, canonical evidence, digest,
// TPM statement and attestation) and submit it; then classify what happened
// for the subject's schedule. Every effect goes through `PaidEnvironment`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mivo/core/paid/schedule/schedule.h"
#include "mivo/core/runtime/paid/paid_environment.h"

namespace mivo {

inline constexpr std::string_view kPaidChallengePath = "/v1/paid-evidence/challenges";
inline constexpr std::string_view kPaidEvidencePath = "/v1/paid-evidence";
inline constexpr std::string_view kPaidPendingConversionsPath = "/v1/paid-evidence/pending-conversions";

enum class PaidRoundKind : std::uint8_t {
  decision,
  decided_without_evidence,
  failure_new_attempt,
  failure_same_attempt,
  failure_final,
  identity_unusable,
  cancelled,
};

// What to do with the document's attestation key binding after a round.
struct KeyBindingChange {
  enum class Kind : std::uint8_t { keep, replace, clear };
  Kind kind = Kind::keep;
  Bytes bytes;  // with `replace`
  friend bool operator==(const KeyBindingChange&, const KeyBindingChange&) = default;
};

struct PaidRoundResult {
  PaidRoundKind kind = PaidRoundKind::cancelled;
  // For the first five kinds: what the schedule applies to the subject.
  RoundOutcome outcome;
  std::optional<PendingSubmission> pending;
  KeyBindingChange binding;
  std::optional<TpmFailure> tpm_failure;
};

// The POST of both round requests: at most three attempts, 1 s and 2 s apart
// through `sleep_ms`; the module switched off (or an interrupted wait) gives
// `PaidPostDisabled`.
struct PaidPostDisabled {};
using PaidRetryResult = std::variant<Bytes, RequestFailure, KeyUnavailable, PaidPostDisabled>;
PaidRetryResult paid_post_with_retry(PaidEnvironment& env, std::string_view path, const std::string& body);

// Posts a built evidence request and classifies the answer.
PaidRoundResult submit_prepared_evidence(PaidEnvironment& env, PendingSubmission submission);

PaidRoundResult submit_paid_evidence(PaidEnvironment& env, std::string_view installation_id,
                                     std::string_view subject_id, std::string_view attempt_key,
                                     SubjectPurpose purpose, const std::optional<Bytes>& stored_binding,
                                     const std::vector<PendingSubmission>& pending_submissions);

}  // namespace mivo
