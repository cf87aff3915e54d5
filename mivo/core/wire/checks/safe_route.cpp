/*
 * Checks single safe route deliveries and whole pending lists, and adds deliveries to such a list.
 * The list check runs the single check on each entry, while add_pending_safe_route looks only at
 * IDs, equality and room, so content checks are left to its caller. No state is kept here: the
 * list is passed in on each call.
 */
#include "mivo/core/wire/checks/safe_route.h"

#include <unordered_set>
#include <utility>

#include "mivo/core/text/hex.h"
#include "mivo/core/text/text_rules.h"

namespace mivo {

namespace {

// 1 to 64 bytes; a-z first; then a-z, 0-9, "-", "." or "_".
bool route_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] < 'a' || name[0] > 'z') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool safe_route_delivery_id_valid(std::string_view text) {
  // 68 is the 4 bytes of "rte_" plus 64 digits, so once this test passes substr(4) is in range and
  // leaves exactly 64 bytes to check.
  if (text.size() != 68 || !text.starts_with("rte_")) return false;
  for (const char c : text.substr(4)) {
    if (!is_lower_hex_digit(c)) return false;
  }
  return true;
}

Checked<void> check_safe_route(const SafeRouteDelivery& route) {
  if (!safe_route_delivery_id_valid(route.delivery_id)) return Failure{"safe route delivery ID is invalid"};
  if (!route_name_valid(route.name)) return Failure{"safe route name is invalid"};
  if (route.parameters.size() > 16) return Failure{"safe route parameter limit exceeded"};
  for (const auto& [name, value] : route.parameters) {
    if (!route_name_valid(name)) return Failure{"safe route parameter name is invalid"};
    if (!text_is_clean(value, 0, 256)) return Failure{"safe route parameter value is invalid"};
  }
  return {};
}

Checked<void> check_pending_safe_routes(const std::vector<SafeRouteDelivery>& pending) {
  if (pending.size() > kMaxPendingSafeRoutes) return Failure{"too many pending safe routes"};
  // The views point into the delivery_id strings of `pending`, which does not change during the
  // call.
  std::unordered_set<std::string_view> seen;
  for (const SafeRouteDelivery& route : pending) {
    if (!seen.insert(route.delivery_id).second) return Failure{"duplicate pending safe route"};
  }
  // A second pass, so a duplicate ID anywhere is reported ahead of bad content in an earlier
  // entry.
  for (const SafeRouteDelivery& route : pending) {
    if (Checked<void> c = check_safe_route(route); !c) return c;
  }
  return {};
}

AddSafeRouteOutcome add_pending_safe_route(std::vector<SafeRouteDelivery>& pending, SafeRouteDelivery route) {
  // The search runs before the capacity test, so a repeat offered to a full list still gives
  // already_pending or conflict, not full.
  for (const SafeRouteDelivery& entry : pending) {
    if (entry.delivery_id != route.delivery_id) continue;
    return entry.name == route.name && entry.parameters == route.parameters ? AddSafeRouteOutcome::already_pending
                                                                            : AddSafeRouteOutcome::conflict;
  }
  // This asks for room for one more: 63 entries accept a 64th, and 64 refuse the next.
  if (pending.size() >= kMaxPendingSafeRoutes) return AddSafeRouteOutcome::full;
  pending.push_back(std::move(route));
  return AddSafeRouteOutcome::added;
}

bool safe_route_lists_equal(const std::vector<SafeRouteDelivery>& a, const std::vector<SafeRouteDelivery>& b) {
  // Order counts: the same deliveries in another order compare unequal.
  return a.size() == b.size() && a == b;
}

}  // namespace mivo
