// Fuzzes ParseCatalogue: no input may crash it, and every list it returns must
// be sorted, within the profile bound and writable as JSON as it stands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "internal/service/catalogue/parse_catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvale;
  auto got = catalogue::ParseCatalogue(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!got.ok()) return 0;
  if (got->empty()) std::abort();
  for (std::size_t i = 0; i < got->size(); ++i) {
    const catalogue::Server& s = (*got)[i];
    if (s.profile.size() > catalogue::kMaxProfileBytes || s.id != s.host) std::abort();
    if (i > 0) {
      const catalogue::Server& p = (*got)[i - 1];
      if (p.score < s.score || (p.score == s.score && p.speed < s.speed) ||
          (p.score == s.score && p.speed == s.speed && p.ping > s.ping)) {
        std::abort();
      }
    }
    // The texts were made valid UTF-8 while parsing, so the strict reader
    // takes back exactly what the writer wrote.
    const std::string written = json::Write(s);
    catalogue::Server back;
    if (json::Read(written, back, {.strict = true}) || back.id != s.id || back.country_name != s.country_name ||
        back.country_code != s.country_code || back.ip != s.ip) {
      std::abort();
    }
  }
  return 0;
}
