// The egress-country lookup (see egress_country.h).
#include "internal/network/http/egress_country.h"

#include <nlohmann/json.hpp>

#include "internal/network/http/fetch.h"
#include "internal/network/http/self_geo.h"

namespace norvale::network {

// Finds the country that traffic through the tunnel appears to come from. EgressCountry builds the
// provider's request, fetches its URL through the tunnel under a size limit and hands the body to
// ParseEgressAnswer; the first step that fails ends the lookup with its own error.
const Error ErrEgressLookupFailed = Error::Sentinel("egress lookup failed");

Result<std::string> ParseEgressAnswer(std::string_view body) {
  // Only `status` and `countryCode` matter; other members are ignored. A null
  // document reads as an empty answer.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New("decode egress answer: not valid JSON");
  if (doc.is_null()) return ErrEgressLookupFailed;
  if (!doc.is_object()) return Error::New("decode egress answer: not a JSON object");
  std::string status, country;
  for (auto [key, field] : {std::pair{"status", &status}, std::pair{"countryCode", &country}}) {
    auto it = doc.find(key);
    // A missing or null member leaves its string empty, so {"status":"success"} fails at the last
    // check and not as a decoding error.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Errorf("decode egress answer: {} is not a string", key);
    *field = it->get<std::string>();
  }
  // The country counts only beside the exact, case-sensitive status "success".
  if (status != "success" || country.empty()) return ErrEgressLookupFailed;
  return country;
}

Result<std::string> EgressCountry(const Context& ctx, std::string_view protocol, const Transports& via,
                                  const GeoProviderHosts& hosts) {
  auto request = SelfGeoRequest("ip_api", "", hosts);
  if (!request.ok()) return request.error();
  FetchResult fetched = FetchTunnel(ctx, request->url, protocol, kEgressAnswerLimit, via);
  if (fetched.error) return fetched.error;
  return ParseEgressAnswer(fetched.body);
}

}  // namespace norvale::network
