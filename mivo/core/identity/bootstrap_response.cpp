/*
 * Decodes a bootstrap answer under a size limit, checks its fields, and separately compares a
 * decoded answer with what the installation expects. The field check returns a failure with a
 * reason, whereas the comparison gives a bare false, so its caller cannot tell which part
 * differed.
 */
#include "mivo/core/identity/bootstrap_response.h"

#include "mivo/core/referral/referral_code.h"
#include "mivo/core/referral/referral_link.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/wire/checks/public_jwk.h"
#include "mivo/core/wire/decode.h"

namespace mivo {

Checked<BootstrapResponse> read_bootstrap_response(std::string_view body) {
  return wire::json_decode_document<BootstrapResponse>(body, kBootstrapResponseLimit);
}

Checked<BootstrapResponse> check_bootstrap_identity(std::string_view body) {
  auto response = read_bootstrap_response(body);
  if (!response.ok()) return response;
  if (!text_is_clean(response->product_family_id, 1, 128) || !text_is_clean(response->app_variant_id, 1, 128)) {
    return Failure{"bootstrap identity must be clean UTF-8 within 1..128 bytes"};
  }
  if (!check_referral_code(response->referral_code)) return Failure{"referral code is invalid"};
  if (response->state_version <= 0 || response->policy_version <= 0) {
    return Failure{"bootstrap versions must be positive"};
  }
  return response;
}

bool bootstrap_response_consistent(const BootstrapResponse& response,
                                   const std::optional<BootstrapExpectation>& expected, const HostCrypto& crypto) {
  // Without an expectation there is nothing to match against, so the answer counts as
  // inconsistent.
  if (!expected) return false;
  if (response.environment != expected->environment) return false;
  // The key's length is bounded before it is parsed.
  if (!response.public_key_jwk || response.public_key_jwk->size() > 1024) return false;
  const auto point = parse_public_jwk_text(*response.public_key_jwk, crypto);
  // The returned key must be the very point expected, not merely a valid one.
  if (!point.ok() || point.value() != expected->public_point) return false;
  const auto link = link_parse_personal_link(response.personal_link);
  // The personal link must carry no campaign and repeat the answer's own referral code.
  return link.ok() && !link->campaign_id.has_value() && link->code == response.referral_code;
}

}  // namespace mivo
