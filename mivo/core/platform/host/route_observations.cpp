/*
 * Keeps a short list of hosts, ports and interface indexes ordered by latest recording, holding
 * the mutex for the whole of each operation.
 */
#include "mivo/core/platform/host/route_observations.h"

#include <algorithm>

namespace mivo {

void RouteObservations::record(std::string_view host, std::uint16_t port, std::uint32_t interface_index) {
  std::lock_guard lock(mutex_);
  // Removing first keeps one entry per pair and moves a pair recorded again to the newest end.
  std::erase_if(entries_, [&](const RouteObservation& e) { return e.host == host && e.port == port; });
  if (interface_index != 0) entries_.push_back({std::string(host), port, interface_index});
  // A call adds at most one entry, so dropping one restores the limit.
  if (entries_.size() > kLimit) entries_.erase(entries_.begin());
}

std::optional<std::uint32_t> RouteObservations::find(std::string_view host, std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  for (const RouteObservation& e : entries_) {
    if (e.host == host && e.port == port) return e.interface_index;
  }
  return std::nullopt;
}

std::vector<RouteObservation> RouteObservations::entries() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller gets a snapshot that later recordings do not
  // change.
  return entries_;
}

}  // namespace mivo
