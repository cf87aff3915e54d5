// Fuzzes the decoding of the screens' requests: no input may crash it, and
// whatever it accepts satisfies the operation's rules as regular expressions
// state them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string_view>

#include "internal/analytics/requests.h"

namespace {

bool Match(const std::string& s, const char* pattern) { return std::regex_match(s, std::regex(pattern)); }

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvale::analytics;
  if (size > 4096) return 0;  // the patterns are short; long inputs only slow the oracle down
  auto r = DecodeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) return 0;
  if (r->op == "event") {
    Check(Match(r->name, "^[A-Za-z][A-Za-z0-9_]{0,39}$"));
    Check(r->once.empty() || Match(r->once, "^[A-Za-z][A-Za-z0-9_]{0,63}$"));
    Check(!r->name.starts_with("first_connect_ip_") && !r->once.starts_with("first_connect_ip_"));
    Check(r->name != "installer_handoff" && r->once != "installer_handoff");
    Check(r->name != "campaign_details" && !r->once.starts_with("campaign_details"));
    Check(r->params.size() <= kMaxEventParams);
  } else if (r->op == "claim") {
    Check(r->family == "configured" || r->family == "ip");
    Check(Match(r->claimant, "^[0-9a-f]{32}$"));
  } else if (r->op == "visible") {
    Check(Match(r->instance, "^[A-Za-z0-9-]{8,64}$"));
    Check(r->locale.empty() || Match(r->locale, "^[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*$"));
  } else if (r->op == "countries") {
    const std::regex code("^([A-Z]{2})?$"), source("^(ip|network|sim|locale|unknown)$");
    const CountryRecord& c = r->countries;
    Check(c.set && std::regex_match(c.first_country, code) && std::regex_match(c.real_country, code));
    Check(std::regex_match(c.first_source, source) && std::regex_match(c.real_source, source));
  } else {
    Check(r->op == "install");
  }
  return 0;
}
