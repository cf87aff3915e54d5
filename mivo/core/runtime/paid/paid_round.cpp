/*
 * Runs one evidence round as a straight sequence in which each step feeds the next: prepare the
 * TPM, obtain a challenge, gather signals, digest the evidence, attest to the digest and post the
 * result. Both requests go through one retry loop, whose result is turned into a round kind that
 * tells the schedule whether to keep the attempt, begin a new one or stop. A stored submission for
 * the same attempt key short-cuts everything up to the final post. Cancellation is polled between
 * steps, so it takes effect at the next check rather than in the middle of a call.
 */
#include "mivo/core/runtime/paid/paid_round.h"

#include <algorithm>
#include <utility>

#include "mivo/core/paid/canonical/canonical.h"
#include "mivo/core/paid/canonical/evidence_payload.h"
#include "mivo/core/paid/canonical/local_test_tpm.h"
#include "mivo/core/paid/tpm/tpm_evidence.h"
#include "mivo/core/paid/wire/paid_exchange.h"

namespace mivo {
namespace {

constexpr std::uint64_t kFirstRetryDelayMs = 1'000;
constexpr int kMostAttempts = 3;

// Sets the round kind and the schedule's outcome kind together so they cannot disagree.
// `identity_unusable` and `cancelled` have no outcome counterpart and fall to the default, so a
// caller must look at `kind` before it applies `outcome`.
PaidRoundResult of_kind(PaidRoundKind kind) {
  PaidRoundResult result;
  result.kind = kind;
  switch (kind) {
    case PaidRoundKind::decided_without_evidence:
      result.outcome.kind = RoundOutcomeKind::decided_without_evidence;
      break;
    case PaidRoundKind::failure_new_attempt: result.outcome.kind = RoundOutcomeKind::failure_new_attempt; break;
    case PaidRoundKind::failure_same_attempt: result.outcome.kind = RoundOutcomeKind::failure_same_attempt; break;
    case PaidRoundKind::failure_final: result.outcome.kind = RoundOutcomeKind::failure_final; break;
    default: result.outcome.kind = RoundOutcomeKind::decision; break;
  }
  return result;
}

PaidRoundResult failure(PaidRoundKind kind, std::string code) {
  PaidRoundResult result = of_kind(kind);
  result.outcome.code = std::move(code);
  return result;
}

// Switching the paid module off in mid-round counts as cancellation.
bool cancelled(PaidEnvironment& env) { return env.is_cancelled() || !env.paid_enabled(); }

// A failure of the challenge request, which keeps no submission.
PaidRoundResult classify_challenge_failure(const PaidRetryResult& posted) {
  // The status is judged before the retryable flag: a 403 keeps the attempt even when the failure
  // is not retryable, and a 409 never does. The flag decides only for other statuses, so a 503
  // marked retryable gives `failure_same_attempt`, and a 400 not so marked gives `failure_final`.
  if (std::holds_alternative<KeyUnavailable>(posted)) return of_kind(PaidRoundKind::identity_unusable);
  if (std::holds_alternative<PaidPostDisabled>(posted)) return of_kind(PaidRoundKind::cancelled);
  const RequestFailure& f = std::get<RequestFailure>(posted);
  if (f.status == 403) return failure(PaidRoundKind::failure_same_attempt, f.code);
  // Must come before the general 409 case, which would otherwise start a new attempt for a subject
  // that is already decided.
  if (f.status == 409 && f.code == "subject_decided") return of_kind(PaidRoundKind::decided_without_evidence);
  if (f.status == 409) return failure(PaidRoundKind::failure_new_attempt, f.code);
  return failure(f.retryable ? PaidRoundKind::failure_same_attempt : PaidRoundKind::failure_final, f.code);
}

// At or before now, or before 1970.
bool challenge_expired(const UtcInstant& expires_at, std::uint64_t now_ms) {
  // Without this check a negative count would wrap to a huge unsigned number in the cast below and
  // the challenge would seem to lie far in the future.
  if (expires_at.seconds() < 0) return true;
  // Parts of a millisecond are cut off: 10 s and 1,999,999 ns become 10,001 ms, which counts as
  // expired once `now_ms` is 10,001.
  const std::uint64_t ms = static_cast<std::uint64_t>(expires_at.seconds()) * 1000 + expires_at.nanoseconds() / 1'000'000;
  return ms <= now_ms;
}

}  // namespace

PaidRetryResult paid_post_with_retry(PaidEnvironment& env, std::string_view path, const std::string& body) {
  std::uint64_t delay = kFirstRetryDelayMs;
  for (int attempt = 1;; ++attempt) {
    if (!env.paid_enabled()) return PaidPostDisabled{};
    PaidPostResult answer = env.post_signed_json(path, body);
    // Checked again because the module may be switched off while the request is under way; the
    // answer is then dropped, even a successful one.
    if (!env.paid_enabled()) return PaidPostDisabled{};
    if (auto* response = std::get_if<Bytes>(&answer)) return std::move(*response);
    if (std::holds_alternative<KeyUnavailable>(answer)) return KeyUnavailable{};
    RequestFailure& f = std::get<RequestFailure>(answer);
    if (!f.retryable || attempt == kMostAttempts) return std::move(f);
    // A broken-off wait is reported like a disabled module, so callers treat both as cancellation.
    if (!env.sleep_ms(delay)) return PaidPostDisabled{};
    // The waits are 1,000 ms after the first attempt and 2,000 ms after the second; the third
    // returns above before it can sleep.
    delay *= 2;
  }
}

// Owns the submission and hands it back in `pending` when the same body may still be sent: after
// cancellation or a retryable failure. After a decision, an unreadable receipt or an unavailable
// key, `pending` stays empty.
PaidRoundResult submit_prepared_evidence(PaidEnvironment& env, PendingSubmission submission) {
  PaidRetryResult posted = paid_post_with_retry(env, kPaidEvidencePath, submission.body);
  if (auto* body = std::get_if<Bytes>(&posted)) {
    const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    Checked<PaidEvidenceAnswer> receipt = paid_evidence_receipt_read(text);
    if (!receipt) return failure(PaidRoundKind::failure_final, "invalid_response");
    PaidRoundResult result = of_kind(PaidRoundKind::decision);
    result.outcome.decision_state = receipt->decision_state;
    if (receipt->recollect_after)
      result.outcome.recollect_after = RecollectAfter{receipt->recollect_after->seconds(),
                                                      receipt->recollect_after->nanoseconds()};
    result.outcome.route_gate = submission.route_gate;
    result.outcome.lookup_status = submission.lookup_status;
    return result;
  }
  if (std::holds_alternative<PaidPostDisabled>(posted)) {
    // The post may already have reached the server, so the exact body is kept to be sent again
    // rather than built afresh.
    PaidRoundResult result = of_kind(PaidRoundKind::cancelled);
    result.pending = std::move(submission);
    return result;
  }
  if (std::holds_alternative<KeyUnavailable>(posted)) return of_kind(PaidRoundKind::identity_unusable);
  const RequestFailure& f = std::get<RequestFailure>(posted);
  PaidRoundKind kind = PaidRoundKind::failure_final;
  // These two statuses are tested first, so a retryable flag cannot turn them into another try of
  // the same attempt.
  if (f.status == 404 || f.status == 409) kind = PaidRoundKind::failure_new_attempt;
  else if (f.retryable) kind = PaidRoundKind::failure_same_attempt;
  PaidRoundResult result = failure(kind, f.code);
  if (f.retryable) result.pending = std::move(submission);
  return result;
}

PaidRoundResult submit_paid_evidence(PaidEnvironment& env, std::string_view installation_id,
                                     std::string_view subject_id, std::string_view attempt_key,
                                     SubjectPurpose purpose, const std::optional<Bytes>& stored_binding,
                                     const std::vector<PendingSubmission>& pending_submissions) {
  // A built request that was never answered is sent again as it is.
  const auto stored = std::find_if(pending_submissions.begin(), pending_submissions.end(),
                                   [&](const PendingSubmission& p) { return p.attempt_key == attempt_key; });
  // No TPM work happens on this path, so the result's binding stays at `keep` and the document's
  // key binding is left alone.
  if (stored != pending_submissions.end()) {
    if (cancelled(env)) {
      PaidRoundResult result = of_kind(PaidRoundKind::cancelled);
      result.pending = *stored;
      return result;
    }
    return submit_prepared_evidence(env, *stored);
  }

  const std::optional<LocalTestTpm> local_test = env.local_test_tpm();
  // A local test form takes the place of the whole preparation, so the TPM provider is not asked
  // for. Otherwise the variant holds a ready key, a failure or a bare attestation status, and the
  // attestation step below branches on the same value.
  TpmPreparation preparation =
      local_test ? TpmPreparation(*local_test) : tpm_prepare(std::nullopt, env.tpm_provider(), stored_binding);
  std::optional<TpmFailure> tpm_failure;
  if (const auto* failed = std::get_if<TpmEvidenceFailure>(&preparation)) tpm_failure = failed->failure();
  const TpmReady* ready = std::get_if<TpmReady>(&preparation);

  // Once an attestation key is prepared, every way out records its binding, so
  // a key made in a round that ends early is never orphaned from the document.
  KeyBindingChange binding;
  if (ready) binding = KeyBindingChange{KeyBindingChange::Kind::replace, ready->request.ak_id_binding};
  // Captures by reference, so changes made to `binding` and `tpm_failure` during attestation still
  // reach the result. Every return from here on must go through it.
  const auto finish = [&](PaidRoundResult result) {
    result.binding = binding;
    result.tpm_failure = tpm_failure;
    return result;
  };

  if (cancelled(env)) return finish(of_kind(PaidRoundKind::cancelled));

  // The activation request is included only when a key is ready; otherwise the challenge is still
  // asked for, and the round goes on without TPM proof.
  Checked<std::string> challenge_request = paid_challenge_request_json(
      installation_id, attempt_key, purpose, subject_id,
      ready ? std::optional<TpmActivationRequest>(ready->request) : std::nullopt);
  if (!challenge_request) return finish(failure(PaidRoundKind::failure_final, "challenge_request_failed"));

  PaidRetryResult posted = paid_post_with_retry(env, kPaidChallengePath, *challenge_request);
  const Bytes* challenge_body = std::get_if<Bytes>(&posted);
  if (!challenge_body) return finish(classify_challenge_failure(posted));
  Checked<PaidChallengeAnswer> challenge = paid_challenge_read(
      std::string_view(reinterpret_cast<const char*>(challenge_body->data()), challenge_body->size()));
  if (!challenge) return finish(failure(PaidRoundKind::failure_final, "invalid_response"));
  // Only a replayed challenge is checked, since it may date from an earlier request with this
  // attempt key. Asking again under the same key could bring the same expired one back, hence a
  // new attempt.
  if (challenge->replayed && challenge_expired(challenge->expires_at, env.now_ms()))
    return finish(failure(PaidRoundKind::failure_new_attempt, "challenge_expired"));
  if (cancelled(env)) return finish(of_kind(PaidRoundKind::cancelled));

  const RouteGate gate = env.route_gate();
  // Checked before the look-up so that a cancelled round does not contact the IP providers.
  if (cancelled(env)) return finish(of_kind(PaidRoundKind::cancelled));
  IpLookupResult lookup;
  // Behind a VPN no provider is asked; the skip itself is recorded as the look-up status and goes
  // into the evidence.
  if (gate == RouteGate::vpn) lookup.status = LookupStatus::skipped_route_vpn;
  else lookup = env.ip_lookup(challenge->observed_ip, challenge->providers);
  const WindowsDeviceSignals signals = env.device_signals();
  if (cancelled(env)) return finish(of_kind(PaidRoundKind::cancelled));

  const PaidEvidencePayload payload{.challenge_id = challenge->challenge_id,
                                    .installation_id = installation_id,
                                    .purpose = purpose,
                                    .subject_id = subject_id,
                                    .observed_ip = challenge->observed_ip,
                                    .route_gate = gate,
                                    .ip_lookup = lookup,
                                    .device_signals = signals};
  Checked<JsonValue> evidence = paid_evidence_object_build(payload);
  if (!evidence) return finish(failure(PaidRoundKind::failure_final, "evidence_submission_failed"));
  // The evidence must be complete here: the digest covers its canonical text, and the TPM
  // statement ties that digest to the challenge's nonce. A later change to `evidence` would leave
  // both describing something other than what is sent.
  Checked<std::string> canonical = evidence_canonical_text(*evidence);
  if (!canonical) return finish(failure(PaidRoundKind::failure_final, "evidence_submission_failed"));
  const HostCrypto& crypto = env.host_crypto();
  const std::string digest = evidence_digest(crypto, *canonical);
  const Sha256Digest statement = evidence_tpm_statement(crypto, challenge->nonce, digest);

  TpmAttestation attestation;
  if (const auto* variant = std::get_if<LocalTestTpm>(&preparation)) {
    Checked<LocalTestAttestation> form = local_test_attestation(*variant, statement);
    if (!form) return finish(failure(PaidRoundKind::failure_final, "evidence_submission_failed"));
    attestation = tpm_attestation_of(TpmAttestationStatus::local_test);
    attestation.local_test = std::move(form->local_test);
  } else if (ready) {
    std::optional<ByteView> blob;
    if (challenge->id_activation) blob = ByteView(*challenge->id_activation);
    // A TPM failure here does not end the round. The evidence still goes out, marked `tpm_error`,
    // and the cause is returned in `tpm_failure`.
    Checked<TpmAttestation, TpmEvidenceFailure> assembled = assemble_tpm_evidence(env.tpm_provider(), blob, statement);
    if (assembled) {
      attestation = std::move(*assembled);
    } else {
      attestation = tpm_attestation_of(TpmAttestationStatus::tpm_error);
      tpm_failure = assembled.failure().failure();
      // A failed activation overrides the `replace` set after preparation, so the caller is told
      // to drop this key's binding instead of storing it. Other assembly failures keep the
      // `replace`.
      if (assembled.failure().activation) binding = KeyBindingChange{KeyBindingChange::Kind::clear, {}};
    }
  } else if (const auto* status = std::get_if<TpmAttestationStatus>(&preparation)) {
    attestation = tpm_attestation_of(*status);
  } else {
    // Reached when preparation itself failed; `tpm_failure` was already filled in then.
    attestation = tpm_attestation_of(TpmAttestationStatus::tpm_error);
  }
  if (cancelled(env)) return finish(of_kind(PaidRoundKind::cancelled));

  Checked<std::string> request =
      paid_evidence_request_json(installation_id, challenge->challenge_id, *evidence, digest, attestation);
  if (!request) return finish(failure(PaidRoundKind::failure_final, "evidence_submission_failed"));
  // The gate and look-up status travel with the body because a later re-send gathers neither
  // again, yet its outcome must report them.
  return finish(submit_prepared_evidence(env, PendingSubmission{.attempt_key = std::string(attempt_key),
                                                                .body = std::move(*request),
                                                                .route_gate = gate,
                                                                .lookup_status = lookup.status}));
}

}  // namespace mivo
