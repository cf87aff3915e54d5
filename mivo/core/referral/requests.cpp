/*
 * Builds the JSON bodies of the redemption and handoff claim requests. A redemption is checked and
 * assembled first and written in a separate step, while a claim is assembled and written in one
 * call that reports no failure.
 */
#include "mivo/core/referral/requests.h"

#include <array>

#include "mivo/core/referral/referral_code.h"
#include "mivo/core/text/identifiers.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/time/timestamp.h"
#include "mivo/core/wire/writer.h"

namespace mivo {

namespace {

bool redemption_key_valid(std::string_view key) {
  if (key.empty() || key.size() > 128 || text_is_blank(key)) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

template <class T>
std::string write_body(const T& record) {
  std::string body;
  // Just a starting capacity; a longer body makes the string grow.
  body.reserve(128);
  wire::JsonWriter w(body);
  wire::write_record(w, record);
  return body;
}

}  // namespace

Checked<RedemptionRequest> check_redemption_request(std::string installation_id, std::string_view typed_code,
                                                    UtcInstant occurred_at, std::string_view idempotency_key) {
  // The key is checked before the code, so when both are bad the key's failure is returned. The
  // request keeps the normalized code, not the typed text, and takes installation_id over
  // unchecked.
  if (!redemption_key_valid(idempotency_key)) return Failure{"redemption idempotency key is invalid"};
  Checked<std::string> code = normalize_referral_code(typed_code);
  if (!code) return code.failure();
  return RedemptionRequest{.installation_id = std::move(installation_id),
                           .code = std::move(code).value(),
                           .occurred_at = format_utc_timestamp(occurred_at),
                           .idempotency_key = std::string(idempotency_key)};
}

std::string write_redemption_request(const RedemptionRequest& request) { return write_body(request); }

std::string make_redemption_idempotency_key(const HostCrypto& crypto) {
  std::array<std::uint8_t, 16> bytes{};
  crypto.fill_random(bytes);
  // With the usual 36-character UUID text the key has 43 characters, within the 128 that
  // redemption_key_valid allows.
  return "redeem-" + uuid_v4_from_bytes(bytes);
}

std::string write_handoff_claim_request(std::string_view installation_id, std::string_view token,
                                        std::optional<std::string_view> handoff_source, ClaimResponseSchema schema) {
  TouchClaimRequest request{.installation_id = std::string(installation_id), .token = std::string(token)};
  switch (schema) {
    case ClaimResponseSchema::schema_4: request.response_schema_version = 4; break;
    case ClaimResponseSchema::schema_3: request.response_schema_version = 3; break;
    case ClaimResponseSchema::schema_2: request.response_schema_version = 2; break;
    // Leaves response_schema_version as TouchClaimRequest initializes it. There is no default
    // label, so a new enumerator without its own case would act the same way.
    case ClaimResponseSchema::candidate_only: break;
  }
  // Presence decides, not content: an empty source that is present still sets the handoff.
  if (handoff_source) request.installer_handoff = TouchClaimHandoff{.source = std::string(*handoff_source)};
  return write_body(request);
}

}  // namespace mivo
