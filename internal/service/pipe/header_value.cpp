/*
 * Looks a header up by name without regard to letter case and returns a view of the first match's
 * value, borrowed from the list, or nullopt.
 */
#include <algorithm>
#include <cctype>

#include "internal/service/pipe/services.h"

namespace norvale::service::pipe {

std::optional<std::string_view> HeaderValue(const HeaderList& headers, std::string_view name) {
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             // tolower is undefined for a negative char, hence the casts.
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& [k, v] : headers) {
    if (same(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace norvale::service::pipe
