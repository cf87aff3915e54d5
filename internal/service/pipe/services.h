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
#include "internal/network/http/fetch.h"
#include "internal/network/http/header.h"
#include "internal/network/http/redirect_policy.h"
#include "internal/network/http/self_geo.h"
#include "internal/service/catalogue/server.h"
#include "internal/service/controller/snapshot.h"
#include "internal/service/store/persistent.h"

namespace norvale::service::pipe {

// The cached remote configuration, as the saved state keeps it.
using ConfigMap = store::RemoteConfig;

// The connection controller's operations that the pipe calls. Each
// state-changing call leaves the controller as it was when it fails.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual controller::Snapshot Snapshot() = 0;
  // A copy of the saved state with its own copy of the configuration map.
  virtual store::Persistent Persistent() = 0;
  virtual Error Connect(const store::Intent& intent) = 0;
  virtual Error Disconnect() = 0;
  virtual Error Setup() = 0;
  virtual Error Settings(const std::map<std::string, bool>& changes) = 0;
  virtual Error Config(const ConfigMap& fetched) = 0;
};

// The cached server catalogue. `bound` pins the download to the physical adapter.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::vector<catalogue::Server>> Catalogue(const Context& ctx, bool bound) = 0;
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

// The adapter-bound HTTP fetches, the tunnel fetch and the latency probe. A
// fetch's status and headers are filled whenever an answer arrived, also when
// it failed (a 429 carries them); only status 200 succeeds.
class Network {
 public:
  virtual ~Network() = default;
  // GET `url` with the `extra` headers (none when null); `allow`, when set,
  // must admit the URL and every redirect target. A body over `limit` bytes fails.
  virtual network::FetchResult FetchAllowedHeaders(const Context& ctx, std::string_view url,
                                                   const network::Header* extra, bool bound, std::int64_t limit,
                                                   const network::AllowFunc& allow) = 0;
  network::FetchResult FetchAllowed(const Context& ctx, std::string_view url, bool bound, std::int64_t limit,
                                    const network::AllowFunc& allow) {
    return FetchAllowedHeaders(ctx, url, nullptr, bound, limit, allow);
  }
  // GET `url` through the tunnel of `protocol`, no redirects.
  virtual network::FetchResult FetchTunnel(const Context& ctx, std::string_view url, std::string_view protocol,
                                           std::int64_t limit) = 0;
  virtual Result<network::GeoRequest> SelfGeoRequest(std::string_view provider, std::string_view ip) = 0;
  // TCP connect latency to "host:port" in whole milliseconds; 0 when unusable.
  virtual Result<std::int64_t> Probe(const Context& ctx, std::string_view address, bool bound) = 0;
};

}  // namespace norvale::service::pipe
