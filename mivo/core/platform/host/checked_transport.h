// The checking transport: the library's `HttpTransport` over a host's send
// callback. It refuses unsafe URLs and malformed headers before the host sees
// them, bounds the whole exchange to 120 s on its own monotonic clock, checks
// the status and body sizes of what comes back, and records which interface
// carried each exchange.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/platform/host/plain_http_policy.h"
#include "mivo/core/platform/host/raw_transport.h"
#include "mivo/core/platform/host/route_observations.h"

namespace mivo {

// A monotonic reading; injectable so a test can let 120 s pass in an instant.
using MonotonicNow = std::function<std::chrono::nanoseconds()>;
MonotonicNow steady_monotonic_now();

class CheckedTransport final : public HttpTransport {
 public:
  static constexpr std::chrono::seconds kTotalTimeout{120};
  static constexpr std::chrono::seconds kConnectTimeout{10};
  static constexpr std::chrono::seconds kReadWriteTimeout{20};

  CheckedTransport(std::shared_ptr<RawHttpTransport> inner, PlainHttpPolicy policy,
                   std::shared_ptr<RouteObservations> routes, MonotonicNow now = steady_monotonic_now());

  TransportResult send(const HttpRequest& request) override;

 private:
  std::shared_ptr<RawHttpTransport> inner_;
  PlainHttpPolicy policy_;
  std::shared_ptr<RouteObservations> routes_;
  MonotonicNow now_;
};

}  // namespace mivo
