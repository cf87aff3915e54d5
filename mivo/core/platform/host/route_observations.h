// Which network interface carried the last exchange with each (host, port), as
// the host's transport reported it; the platform's route-interface query reads
// it. Shared between the checking transports and the platform, so it has its
// own lock; at most 16 entries, oldest first.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo {

struct RouteObservation {
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t interface_index = 0;  // never 0
  friend bool operator==(const RouteObservation&, const RouteObservation&) = default;
};

class RouteObservations {
 public:
  static constexpr std::size_t kLimit = 16;

  // Drops every entry for (host, port); appends one when the index is not 0;
  // drops the oldest beyond the limit.
  void record(std::string_view host, std::uint16_t port, std::uint32_t interface_index);
  std::optional<std::uint32_t> find(std::string_view host, std::uint16_t port) const;
  std::vector<RouteObservation> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RouteObservation> entries_;
};

}  // namespace mivo
