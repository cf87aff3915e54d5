// The physical adapter value and the product-adapter test (see adapter.h).
#include "internal/network/adapter.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace norvale::network {

void to_json(nlohmann::ordered_json& j, const Adapter& a) {
  j = nlohmann::ordered_json{{"index", a.index}, {"address", a.address}, {"gateway", a.gateway}, {"dns", a.dns},
                             {"name", a.name}};
}

// Goes through the ordered form's text, so the field list is kept in one place; the key order is
// lost in a plain json object.
void to_json(nlohmann::json& j, const Adapter& a) {
  nlohmann::ordered_json o = a;
  j = nlohmann::json::parse(o.dump());
}

bool productAdapter(std::string_view friendly_name) {
  constexpr std::string_view kPrefix = "norvale";
  // Keeps the loop below within the name.
  if (friendly_name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    // The cast matters for non-ASCII names: tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(friendly_name[i])) != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace norvale::network
