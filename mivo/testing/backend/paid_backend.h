// The paid-evidence routes of the scripted back end: challenges, evidence and
// pending conversions, added to a `ScriptedBackend` (whose signature check
// guards them). It checks each body's exact members and order, hands out
// challenges idempotently per idempotency key (a replay answers the same
// challenge with `replayed` true and the first expiry), makes TPM activation
// blobs through the software verifier, rebuilds each evidence object's
// canonical text with the independent reference writer, compares digest and
// statement, checks the attestation by its status, answers a resent evidence
// body idempotently and decides as scripted. Errors and malformed answers can
// be scripted per route; pending conversions are scripted.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/testing/backend/scripted_backend.h"
#include "testing/tpm/tpm_verifier.h"

namespace mivo::testing {

inline constexpr std::string_view kPaidChallengeRoute = "/v1/paid-evidence/challenges";
inline constexpr std::string_view kPaidEvidenceRoute = "/v1/paid-evidence";
inline constexpr std::string_view kPendingConversionsRoute = "/v1/paid-evidence/pending-conversions";

// What the next answer of a route is instead of the regular one.
enum class PaidFault : std::uint8_t {
  disabled,            // 403 "paid_attribution_disabled"
  subject_decided,     // 409 "subject_decided"
  conflict,            // 409 "idempotency_conflict"
  not_found,           // 404 "not_found"
  unavailable,         // 503 "service_unavailable"
  extra_member,        // a challenge with an eighth member
  missing_activation,  // a challenge without `tpm_activation`
  bad_nonce,           // a challenge whose nonce is not 43 base64url characters
};

struct PaidDecisionScript {
  std::string state = "decided";                // "pending", "recheck" or "decided"
  std::optional<std::string> recollect_after;   // an RFC 3339 instant
};

// One evidence body the back end accepted or refused.
struct PaidEvidenceRecord {
  std::string installation_id;
  std::string challenge_id;
  std::string attestation_status;
  nlohmann::json evidence;
  std::string problem;  // empty when verified
  bool replayed = false;
};

class PaidBackend {
 public:
  // Adds the three routes to `backend`, which must outlive this object's use.
  explicit PaidBackend(ScriptedBackend& backend);

  // The challenge's `ip_lookup_providers` (an array) and `observed_ip`.
  void set_providers(nlohmann::json providers);
  void set_observed_ip(std::string ip);
  // The installation key's point (X‖Y) a certified attestation must show.
  void set_installation_point(const std::string& installation_id, const std::array<std::uint8_t, 64>& point);
  // Wall-clock milliseconds for the challenges' expiry (10 minutes on).
  void set_clock(std::function<std::int64_t()> now_ms);

  void fault_next(std::string_view route, PaidFault fault);
  void decide_next(PaidDecisionScript decision);  // otherwise "decided"
  void set_pending_conversions(std::vector<std::pair<std::string, std::string>> conversions);

  std::vector<PaidEvidenceRecord> evidence() const;
  // Every refused body with its reason, in order.
  std::vector<std::string> problems() const;
  std::size_t challenges_made() const;

  BackendReply answer_challenge(const BackendRequest& request);
  BackendReply answer_evidence(const BackendRequest& request);
  BackendReply answer_pending(const BackendRequest& request);

 private:
  struct Challenge {
    std::string id;
    std::string installation_id;
    std::string nonce;
    std::string expires_at;
    std::optional<norvale::testing::TpmBlob> binding;
    nlohmann::json activation;  // null or {"id_activation": ...}
  };

  std::optional<PaidFault> take_fault(std::string_view route);
  BackendReply refuse(std::string problem);

  mutable std::mutex lock_;
  norvale::testing::TpmVerifier verifier_;
  nlohmann::json providers_ = nlohmann::json::array();
  std::string observed_ip_ = "192.0.2.7";
  std::map<std::string, std::array<std::uint8_t, 64>> points_;
  std::function<std::int64_t()> now_ms_;
  std::map<std::string, std::deque<PaidFault>, std::less<>> faults_;
  std::deque<PaidDecisionScript> decisions_;
  std::vector<std::pair<std::string, std::string>> conversions_;
  std::map<std::string, Challenge> by_key_;   // idempotency key -> challenge
  std::map<std::string, std::string> key_of_;  // challenge ID -> idempotency key
  std::map<std::string, std::string> receipts_;  // evidence body -> receipt without `replayed`
  std::vector<PaidEvidenceRecord> evidence_;
  std::vector<std::string> problems_;
};

}  // namespace mivo::testing
