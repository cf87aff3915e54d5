// The service's real parts as the pipe's handler sees them: the controller and
// the analytics hub behind the pipe's narrow interfaces, and the catalogue,
// remote configuration and network paths of a build that has none yet wired in
// (they answer that they are unavailable).
#pragma once

#include "internal/analytics/component.h"
#include "internal/service/controller/controller.h"
#include "internal/service/pipe/services.h"

namespace norvale::service {

class pipeController final : public pipe::Controller {
 public:
  explicit pipeController(controller::Controller& c) : c_(c) {}
  pipe::Snapshot Snapshot() override;
  pipe::Persistent Persistent() override;
  Error Connect(const pipe::Intent& intent) override;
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

// "not available in this build" for every network-bound method.
extern const Error ErrNotWired;

class emptyProvider final : public pipe::Provider {
 public:
  Result<std::vector<pipe::Server>> Catalogue(const Context&, bool) override { return ErrNotWired; }
};

class unavailableConfiguration final : public pipe::Configuration {
 public:
  Result<pipe::ConfigMap> FetchConfig(const Context&, bool) override { return ErrNotWired; }
  bool ResourceAllowed(std::string_view, const pipe::ConfigMap&) override { return false; }
};

class unavailableNetwork final : public pipe::Network {
 public:
  pipe::FetchResult FetchAllowedHeaders(const Context&, std::string_view, const pipe::HeaderList&, bool, std::size_t,
                                        const pipe::AllowFunc&) override {
    return {.error = ErrNotWired};
  }
  pipe::FetchResult FetchTunnel(const Context&, std::string_view, std::string_view, std::size_t) override {
    return {.error = ErrNotWired};
  }
  Result<pipe::GeoRequest> SelfGeoRequest(std::string_view, std::string_view) override { return ErrNotWired; }
  Result<std::int64_t> Probe(const Context&, std::string_view, bool) override { return ErrNotWired; }
};

}  // namespace norvale::service
