// The request handler between the pipe transport and the services: checks the
// envelope, bounds concurrent network work, runs the method table and maps
// every failure to one of the stable error codes. One Handler serves every
// connection; it holds no lock of its own, only two atomic counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "internal/service/pipe/message.h"
#include "internal/service/pipe/services.h"

namespace norvale::service::pipe {

// What the transport calls once per connection with the request line.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual Response Handle(const Context& ctx, std::string_view request) = 0;
};

// At most this many "geo", "config", "resource" and "catalogue" requests run at
// once, and at most kMaxProbeRequests "probe" requests.
inline constexpr std::int32_t kMaxNetworkRequests = 4;
inline constexpr std::int32_t kMaxProbeRequests = 8;

class Handler final : public RequestHandler {
 public:
  // The services stay owned by the caller and must outlive the handler;
  // `analytics` may be null (the "analytics" method then says it is unavailable).
  Handler(Controller& controller, Provider& provider, AnalyticsHandler* analytics, Configuration& configuration,
          Network& network)
      : controller_(controller),
        provider_(provider),
        analytics_(analytics),
        configuration_(configuration),
        network_(network) {}

  Response Handle(const Context& ctx, std::string_view request) override;

 private:
  // The method table: the encoded result (empty for none) or the failure.
  Result<json::RawJson> dispatch(const Context& ctx, std::string_view method, std::string_view params);

  Result<json::RawJson> config(const Context& ctx, const store::Persistent& saved);
  Result<json::RawJson> catalogue(const Context& ctx, const store::Persistent& saved);
  Result<json::RawJson> probe(const Context& ctx, std::string_view params, const store::Persistent& saved);
  Result<json::RawJson> geo(const Context& ctx, std::string_view params);
  Result<json::RawJson> resource(const Context& ctx, std::string_view params, const store::Persistent& saved);

  Controller& controller_;
  Provider& provider_;
  AnalyticsHandler* analytics_;
  Configuration& configuration_;
  Network& network_;
  std::atomic<std::int32_t> network_requests_{0};
  std::atomic<std::int32_t> probe_requests_{0};
};

// The strict parameter reader: one JSON value from `params` ("{}" when empty)
// into `target`, refusing members the target does not declare. Params of JSON
// null leave the target as it is.
template <typename T>
Error decode(std::string_view params, T& target) {
  return json::Read(params.empty() ? std::string_view("{}") : params, target, {.strict = true});
}

}  // namespace norvale::service::pipe
