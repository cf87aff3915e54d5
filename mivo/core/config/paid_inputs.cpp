/*
 * Checks the text of an IP lookup provider's endpoint and key, and decides by environment whether
 * paid evidence overrides are kept. The two operations are independent and share no state.
 */
#include "mivo/core/config/paid_inputs.h"

#include <string_view>

namespace mivo {

namespace {

bool printable_without(std::string_view text, std::string_view refused) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E || refused.find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Checked<void> config_check_lookup_provider(const LookupProvider& p) {
  const std::string_view endpoint = p.endpoint;
  const bool plain_allowed = p.provider == LookupProviderKind::ip_api_free_v1;
  const bool scheme_ok = endpoint.starts_with("https://") || (plain_allowed && endpoint.starts_with("http://"));
  if (endpoint.size() < 9 || endpoint.size() > 512 || !scheme_ok || !printable_without(endpoint, "?#")) {
    return Failure{"IP lookup provider endpoint must be an HTTPS URL (HTTP only for ip_api_free_v1) without query or fragment"};
  }
  if (p.api_key) {
    const std::string_view key = *p.api_key;
    // A key given with any provider other than second_provider is refused, however well formed; a
    // missing key always passes.
    if (p.provider != LookupProviderKind::second_provider || key.empty() || key.size() > 256 ||
        !printable_without(key, "\"\\")) {
      return Failure{"IP lookup provider key is invalid"};
    }
  }
  return {};
}

TakenOverrides take_paid_evidence_overrides(std::optional<PaidOverrides> overrides, SdkEnvironment environment) {
  if (!overrides) return {};
  if (environment == SdkEnvironment::development) return {.overrides = std::move(overrides), .ignored = false};
  // Reports ignored only when overrides were actually supplied outside development.
  return {.overrides = std::nullopt, .ignored = true};
}

}  // namespace mivo
