// A safe route delivery: a named route with text parameters that the back end
// hands over with an attributed referral link touch, for the host to act on
// once and acknowledge. This file holds its member list, its content rules, and
// the rules of the workflow's list of pending deliveries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mivo/core/checked.h"
#include "mivo/core/wire/record.h"

namespace mivo {

struct SafeRouteDelivery {
  std::string delivery_id;
  std::string name;
  TextMap parameters;  // ordered by the bytes of the names

  static constexpr std::string_view wire_name = "SafeRouteDelivery";
  static constexpr auto wire_members() {
    return std::tuple{wire::member("delivery_id", &SafeRouteDelivery::delivery_id),
                      wire::member("name", &SafeRouteDelivery::name),
                      wire::member("parameters", &SafeRouteDelivery::parameters)};
  }
  friend bool operator==(const SafeRouteDelivery&, const SafeRouteDelivery&) = default;
};

inline constexpr std::size_t kMaxPendingSafeRoutes = 64;

// "rte_" and 64 lower-case hexadecimal digits.
bool safe_route_delivery_id_valid(std::string_view text);

// The first broken rule: "safe route delivery ID is invalid", "safe route name
// is invalid", "safe route parameter limit exceeded", then per parameter in name
// order "safe route parameter name is invalid" / "safe route parameter value is
// invalid".
Checked<void> check_safe_route(const SafeRouteDelivery& route);

// A whole pending list: "too many pending safe routes", "duplicate pending safe
// route", then check_safe_route on each entry in order.
Checked<void> check_pending_safe_routes(const std::vector<SafeRouteDelivery>& pending);

enum class AddSafeRouteOutcome : std::uint8_t { added, already_pending, conflict, full };

// Appends `route` unless its delivery ID is pending already (the same delivery:
// already_pending; another name or other parameters: conflict) or the list is
// full. Only `added` changes the list.
AddSafeRouteOutcome add_pending_safe_route(std::vector<SafeRouteDelivery>& pending, SafeRouteDelivery route);

bool safe_route_lists_equal(const std::vector<SafeRouteDelivery>& a, const std::vector<SafeRouteDelivery>& b);

}  // namespace mivo
