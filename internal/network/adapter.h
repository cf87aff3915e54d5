// The physical adapter: the adapter that carries the machine's real IPv4
// default route, which the service's own traffic must leave through even while
// a tunnel adapter holds the default routes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace norvale::network {

struct Adapter {
  int index = 0;             // IPv4 interface index, > 0 in a successful answer
  std::string address;       // IPv4 unicast address, dotted decimal
  std::string gateway;       // next hop of the default route, "0.0.0.0" when on-link
  std::vector<std::string> dns;  // IPv4 DNS servers in the adapter's order
  std::string name;          // friendly name

  bool operator==(const Adapter&) const = default;
};

// JSON keys "index", "address", "gateway", "dns", "name" (in this order in an
// ordered document).
void to_json(nlohmann::ordered_json& j, const Adapter& a);
void to_json(nlohmann::json& j, const Adapter& a);

// True for the product's own adapters: a friendly name that begins with
// "norvale" in any case ("Norvale MASQUE", "Norvale OpenVPN").
bool productAdapter(std::string_view friendly_name);

}  // namespace norvale::network
