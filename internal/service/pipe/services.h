// What the pipe's methods need of the services behind them, each reduced to the
// operations the methods call: the connection controller, the catalogue
// provider, the analytics hub, the remote configuration and the adapter-bound
// network paths. The service's start hands the real ones to the `Handler`;
// tests hand doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "internal/service/pipe/saved_state.h"
#include "internal/service/pipe/server_record.h"
#include "internal/service/pipe/snapshot.h"

namespace norvale::service::pipe {

// The connection controller's operations that the pipe calls. Each
// state-changing call leaves the controller as it was when it fails.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual pipe::Snapshot Snapshot() = 0;
  // A copy of the saved state with its own copy of the configuration map.
  virtual pipe::Persistent Persistent() = 0;
  virtual Error Connect(const Intent& intent) = 0;
  virtual Error Disconnect() = 0;
  virtual Error Setup() = 0;
  virtual Error Settings(const std::map<std::string, bool>& changes) = 0;
  virtual Error Config(const ConfigMap& fetched) = 0;
};

// The cached server catalogue. `bound` pins the download to the physical adapter.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::vector<Server>> Catalogue(const Context& ctx, bool bound) = 0;
};

// The analytics hub's side of the "analytics" method: the raw params in, any
// JSON value out (null for none). Errors marked busy are answered "busy".
class AnalyticsHandler {
 public:
  virtual ~AnalyticsHandler() = default;
  virtual Result<json::Value> Handle(const Context& ctx, std::string_view params) = 0;
};

// The maker's remote configuration.
class Configuration {
 public:
  virtual ~Configuration() = default;
  // Fetches and checks the configuration.
  virtual Result<ConfigMap> FetchConfig(const Context& ctx, bool bound) = 0;
  // True when the "resource" method may download `url` (or follow a redirect to it).
  virtual bool ResourceAllowed(std::string_view url, const ConfigMap& saved) = 0;
};

// Response headers in arrival order; names compare without regard to case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The first value of header `name`, if any.
std::optional<std::string_view> HeaderValue(const HeaderList& headers, std::string_view name);

// Admits a URL (the request's own, and every redirect target).
using AllowFunc = std::function<bool(std::string_view url)>;

// One fetch. Status and headers are filled whenever a response arrived, also
// when `error` is set (a 429 carries them); only status 200 succeeds.
struct FetchResult {
  std::string body;
  std::string content_type;
  int status_code = 0;
  HeaderList headers;
  Error error;
};

// A self-geolocation request: the address and any extra request headers.
struct GeoRequest {
  std::string url;
  HeaderList headers;
};

// The adapter-bound HTTP fetches, the tunnel fetch and the latency probe.
class Network {
 public:
  virtual ~Network() = default;
  // GET `url` with `extra` headers; `allow`, when set, must admit the URL and
  // every redirect target. A body over `limit` bytes fails.
  virtual FetchResult FetchAllowedHeaders(const Context& ctx, std::string_view url, const HeaderList& extra, bool bound,
                                          std::size_t limit, const AllowFunc& allow) = 0;
  FetchResult FetchAllowed(const Context& ctx, std::string_view url, bool bound, std::size_t limit,
                           const AllowFunc& allow) {
    return FetchAllowedHeaders(ctx, url, {}, bound, limit, allow);
  }
  // GET `url` through the tunnel of `protocol`, no redirects.
  virtual FetchResult FetchTunnel(const Context& ctx, std::string_view url, std::string_view protocol,
                                  std::size_t limit) = 0;
  virtual Result<GeoRequest> SelfGeoRequest(std::string_view provider, std::string_view ip) = 0;
  // TCP connect latency to "host:port" in whole milliseconds; 0 when unusable.
  virtual Result<std::int64_t> Probe(const Context& ctx, std::string_view address, bool bound) = 0;
};

}  // namespace norvale::service::pipe
