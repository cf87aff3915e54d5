// The bodies of the two installation-signed referral requests: the code
// redemption (POST "/v1/referral-codes/redeem") with its checks and idempotency
// key, and the touch claim (POST "/v1/referral-touches/claim"), which names the
// answer schema it expects back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/referral/claim_documents.h"
#include "mivo/core/time/utc_instant.h"
#include "mivo/core/wire/record.h"

namespace mivo {

struct RedemptionRequest {
  std::string installation_id;
  std::string code;         // the normalised code
  std::string occurred_at;  // canonical RFC 3339 UTC
  std::string idempotency_key;

  static constexpr std::string_view wire_name = "RedemptionRequest";
  static constexpr auto wire_members() {
    using wire::member;
    using R = RedemptionRequest;
    return std::tuple{member("installation_id", &R::installation_id), member("code", &R::code),
                      member("occurred_at", &R::occurred_at), member("idempotency_key", &R::idempotency_key)};
  }
  friend bool operator==(const RedemptionRequest&, const RedemptionRequest&) = default;
};

// "redemption idempotency key is invalid" (1 to 128 bytes, not blank, only ASCII
// letters, digits, "-", ".", "_", "~"), then the code normalisation.
Checked<RedemptionRequest> check_redemption_request(std::string installation_id, std::string_view typed_code,
                                                    UtcInstant occurred_at, std::string_view idempotency_key);

std::string write_redemption_request(const RedemptionRequest& request);

// "redeem-" and a version-4 UUID from 16 bytes of the host's random source.
std::string make_redemption_idempotency_key(const HostCrypto& crypto);

// The answer a touch claim asks for, in this order: schemas 4, 3, 2, then a bare candidate.
enum class ClaimResponseSchema : std::uint8_t { schema_4, schema_3, schema_2, candidate_only };

struct TouchClaimRequest {
  std::string installation_id;
  std::string token;
  std::optional<std::uint8_t> response_schema_version;
  std::optional<TouchClaimHandoff> installer_handoff;

  static constexpr std::string_view wire_name = "TouchClaimRequest";
  static constexpr auto wire_members() {
    using wire::member;
    using wire::WhenAbsent;
    using R = TouchClaimRequest;
    return std::tuple{member("installation_id", &R::installation_id), member("token", &R::token),
                      member("response_schema_version", &R::response_schema_version, WhenAbsent::left_out),
                      member("installer_handoff", &R::installer_handoff, WhenAbsent::left_out)};
  }
};

// The claim body; `response_schema_version` is 4, 3 or 2, left out for the
// candidate-only schema; `installer_handoff` only with a hand-off source.
std::string write_handoff_claim_request(std::string_view installation_id, std::string_view token,
                                        std::optional<std::string_view> handoff_source, ClaimResponseSchema schema);

}  // namespace mivo
