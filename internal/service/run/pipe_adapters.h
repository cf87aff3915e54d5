// The service's real parts as the pipe's handler sees them: the controller,
// the analytics hub, the catalogue provider, the remote configuration and the
// adapter-bound network paths, each behind the pipe's narrow interface.
#pragma once

#include "base/json_value.h"
#include "internal/analytics/component.h"
#include "internal/service/catalogue/provider.h"
#include "internal/service/controller/controller.h"
#include "internal/service/pipe/services.h"

namespace norvale::service {

class pipeController final : public pipe::Controller {
 public:
  explicit pipeController(controller::Controller& c) : c_(c) {}
  controller::Snapshot Snapshot() override { return c_.Snapshot(); }
  store::Persistent Persistent() override { return c_.Persistent(); }
  Error Connect(const store::Intent& intent) override { return c_.Connect(intent); }
  Error Disconnect() override { return c_.Disconnect(); }
  Error Setup() override { return c_.Setup(); }
  Error Settings(const std::map<std::string, bool>& changes) override { return c_.Settings(changes); }
  Error Config(const pipe::ConfigMap& fetched) override { return c_.Config(fetched); }

 private:
  controller::Controller& c_;
};

class pipeAnalytics final : public pipe::AnalyticsHandler {
 public:
  explicit pipeAnalytics(analytics::Component& hub) : hub_(hub) {}
  Result<json::Value> Handle(const Context& ctx, std::string_view params) override { return hub_.Handle(ctx, params); }

 private:
  analytics::Component& hub_;
};

class pipeProvider final : public pipe::Provider {
 public:
  explicit pipeProvider(catalogue::Provider& provider) : provider_(provider) {}
  Result<std::vector<catalogue::Server>> Catalogue(const Context& ctx, bool bound) override {
    return provider_.Catalogue(ctx, bound);
  }

 private:
  catalogue::Provider& provider_;
};

// The build's configuration host: its fetch and the resources it admits.
class remoteConfiguration final : public pipe::Configuration {
 public:
  Result<pipe::ConfigMap> FetchConfig(const Context& ctx, bool bound) override;
  bool ResourceAllowed(std::string_view url, const pipe::ConfigMap& saved) override;
};

// The network layer's fetches, tunnel fetch, geolocation requests and probe.
class serviceNetwork final : public pipe::Network {
 public:
  network::FetchResult FetchAllowedHeaders(const Context& ctx, std::string_view url, const network::Header* extra,
                                           bool bound, std::int64_t limit, const network::AllowFunc& allow) override;
  network::FetchResult FetchTunnel(const Context& ctx, std::string_view url, std::string_view protocol,
                                   std::int64_t limit) override;
  Result<network::GeoRequest> SelfGeoRequest(std::string_view provider, std::string_view ip) override;
  Result<std::int64_t> Probe(const Context& ctx, std::string_view address, bool bound) override;
};

}  // namespace norvale::service
