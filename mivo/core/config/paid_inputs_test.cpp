/*
 * Checks both input screens against fixed accepted and refused values. The provider cases run
 * through one loop that compares the failure text, where an empty text stands for acceptance, and
 * then searches a refusal for the key that was passed in. The override cases send one value
 * through development, staging and production and look at both fields of the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/config/paid_inputs.h"

namespace mivo {
namespace {

constexpr std::string_view kEndpointFailure =
    "IP lookup provider endpoint must be an HTTPS URL (HTTP only for ip_api_free_v1) without query or fragment";

TEST(PaidInputs, LookupProvider) {
  using K = LookupProviderKind;
  struct Case {
    std::string name;
    LookupProvider input;
    std::string_view want;
  };
  const Case cases[] = {
      {.name = "9 bytes", .input = {K::second_provider, "https://a", std::nullopt}, .want = ""},
      {.name = "8 bytes", .input = {K::second_provider, "https://", std::nullopt}, .want = kEndpointFailure},
      {.name = "512 bytes", .input = {K::ip_api_free_v1, "https://" + std::string(504, 'a'), std::nullopt}, .want = ""},
      {.name = "513 bytes", .input = {K::ip_api_free_v1, "https://" + std::string(505, 'a'), std::nullopt}, .want = kEndpointFailure},
      {.name = "plain http, free", .input = {K::ip_api_free_v1, "http://ip.example/json", std::nullopt}, .want = ""},
      {.name = "plain http, second", .input = {K::second_provider, "http://ip.example/json", std::nullopt}, .want = kEndpointFailure},
      {.name = "space", .input = {K::ip_api_free_v1, "https://a b", std::nullopt}, .want = kEndpointFailure},
      {.name = "non-ASCII", .input = {K::ip_api_free_v1, "https://\xC3\xA9x", std::nullopt}, .want = kEndpointFailure},
      {.name = "query", .input = {K::ip_api_free_v1, "https://a/?x", std::nullopt}, .want = kEndpointFailure},
      {.name = "fragment", .input = {K::ip_api_free_v1, "https://a/#x", std::nullopt}, .want = kEndpointFailure},
      {.name = "key for free", .input = {K::ip_api_free_v1, "https://a.example", "goodkey"}, .want = "IP lookup provider key is invalid"},
      {.name = "key for second", .input = {K::second_provider, "https://a.example", "goodkey"}, .want = ""},
      {.name = "empty key", .input = {K::second_provider, "https://a.example", ""}, .want = "IP lookup provider key is invalid"},
      {.name = "257-byte key", .input = {K::second_provider, "https://a.example", std::string(257, 'k')},
       .want = "IP lookup provider key is invalid"},
      {.name = "key with quote", .input = {K::second_provider, "https://a.example", "se\"cret"},
       .want = "IP lookup provider key is invalid"},
  };
  for (const Case& c : cases) {
    const Checked<void> r = config_check_lookup_provider(c.input);
    EXPECT_EQ(failure_text(r), c.want) << c.name;
    // The empty key is left out because searching for an empty string finds it at 0, not npos, so
    // the check would fail although no key text was shown.
    if (!r && c.input.api_key && !c.input.api_key->empty()) {
      EXPECT_EQ(r.failure().text().find(*c.input.api_key), std::string_view::npos) << c.name;
    }
  }
}

TEST(PaidInputs, OverridesKeptOnlyInDevelopment) {
  const PaidOverrides o{.route_gate = RouteGate::vpn};
  // With nothing given there is nothing to drop, so ignored stays false even in production.
  EXPECT_FALSE(take_paid_evidence_overrides(std::nullopt, SdkEnvironment::production).ignored);
  const TakenOverrides dev = take_paid_evidence_overrides(o, SdkEnvironment::development);
  EXPECT_EQ(dev.overrides, o);
  EXPECT_FALSE(dev.ignored);
  for (const SdkEnvironment env : {SdkEnvironment::staging, SdkEnvironment::production}) {
    const TakenOverrides t = take_paid_evidence_overrides(o, env);
    EXPECT_FALSE(t.overrides.has_value());
    EXPECT_TRUE(t.ignored);
  }
}

}  // namespace
}  // namespace mivo
