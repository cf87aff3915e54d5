// What the MASQUE attempt's namespace test and benchmark share: inside a
// network namespace of the caller's own, a physical veth (198.51.100.2/24 with
// a default route) to a peer namespace holding the MASQUE stand-in on
// 198.51.100.1:443 (its tunnel answering echo), the registration stand-in
// handing that endpoint out, the attempt's operations with credentials kept
// in memory and routes and the DNS rule for real, and an engine whose filters
// are recorded.
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/vpn/engine.h"
#include "internal/vpn/masque_attempt.h"
#include "internal/vpn/routes.h"
#include "internal/vpn/routes_test_env.h"
#include "orvik/libtunnel/enroll.h"
#include "orvik/libtunnel/tunnel.h"
#include "platform/iphelper/ip_helper.h"
#include "testing/https/loopback_network.h"
#include "testing/masque/masque_server.h"
#include "testing/masque/tunnel_responder.h"
#include "testing/netns/netns.h"
#include "testing/registration/registration_api.h"
#include "testing/vpn/saved_state.h"

namespace norvale::vpn::testing {

class MasqueLab {
 public:
  // Sets the lab up; the error names the step that failed.
  Error Start() {
    namespace ns = norvale::testing::netns;
    if (auto err = ns::PrepareOwnNamespace()) return Wrap(err, "own namespace");
    auto peer = ns::PeerNamespace::Create();
    if (!peer.ok()) return Wrap(peer.error(), "peer namespace");
    peer_ = std::move(*peer);
    if (auto err = ns::AddVeth("nvphys0", "198.51.100.2/24", *peer_, "nvgw0", "198.51.100.1/24")) return err;
    if (auto err = ns::Ip({"route", "add", "default", "via", "198.51.100.1", "dev", "nvphys0"})) return err;
    norvale::testing::TestKey key = norvale::testing::MakeEcKey();
    responder_ = norvale::testing::TunnelResponder::New({});
    Error started;
    if (auto err = peer_->Run([&] {
          auto s = norvale::testing::MasqueServer::StartOn(
              "198.51.100.1", 443, norvale::testing::MakeCertificate(key, 7, false), key.private_der);
          if (!s.ok()) {
            started = s.error();
            return;
          }
          masque_ = std::move(*s);
        }))
      return err;
    if (started) return Wrap(started, "MASQUE stand-in");
    masque_->SetMode({.tunnel = responder_->Handler()});
    api_ = norvale::testing::RegistrationApi::Start({.endpoint_public_key = key.public_der,
                                                     .endpoint_v4 = "198.51.100.1:0"});
    orvik::libtunnel::SetSessionSettingsForTesting(
        {.server_name = "masque.test", .connect_uri = "https://masque.test", .port = 443});
    return {};
  }

  // The attempt's operations: credentials in memory, enrolment against the
  // stand-in, routes and the DNS rule on this namespace.
  MasqueOps Ops() {
    MasqueOps ops = RealMasqueOps(nullptr);
    ops.loadCredentials = [this]() -> Result<std::string> {
      std::lock_guard lock(mu_);
      if (!saved_) return Error::Sys(ENOENT, "open masque.dpapi");
      return *saved_;
    };
    ops.saveCredentials = [this](std::string_view text) {
      std::lock_guard lock(mu_);
      saved_ = std::string(text);
      return Error();
    };
    ops.newBoundClient = [this](const Context&) -> Result<network::Client> {
      return network::Client::ForTesting(net_.Source(), {}, api_->ca_pem());
    };
    ops.enroll = [this](const Context& ctx, const network::Client& client, std::string_view name,
                        std::string_view locale, std::string_view model) {
      {
        std::lock_guard lock(mu_);
        ++enrolls_;
      }
      return orvik::libtunnel::EnrollWithClient(ctx, client, name, locale, model, {.origin = api_->origin()});
    };
    ops.setupRoute = [this](const Context& ctx, std::uint64_t luid, std::string_view address) {
      return tunnel_net_.setupMasqueRoute(ctx, luid, address);
    };
    ops.cleanupRoute = [this](const Context& ctx, std::uint64_t luid) { return tunnel_net_.cleanupRoute(ctx, luid); };
    return ops;
  }

  // The real engine operations with every filter change recorded as
  // "apply <luid>" or "clear".
  EngineDeps Deps() {
    EngineDeps deps = RealEngineDeps();
    deps.applyProtection = [this](std::uint64_t luid) {
      std::lock_guard lock(mu_);
      filters_.push_back("apply " + std::to_string(luid));
      return Error();
    };
    deps.clearProtection = [this] {
      std::lock_guard lock(mu_);
      filters_.push_back("clear");
      return Error();
    };
    return deps;
  }

  int enrolls() {
    std::lock_guard lock(mu_);
    return enrolls_;
  }
  std::vector<std::string> filters() {
    std::lock_guard lock(mu_);
    return filters_;
  }
  TestPolicyTable& table() { return table_; }
  norvale::testing::RegistrationApi& api() { return *api_; }

 private:
  std::unique_ptr<norvale::testing::netns::PeerNamespace> peer_;
  std::unique_ptr<norvale::testing::MasqueServer> masque_;
  std::shared_ptr<norvale::testing::TunnelResponder> responder_;
  std::unique_ptr<norvale::testing::RegistrationApi> api_;
  norvale::testing::LoopbackNetwork net_;
  TestPolicyTable table_;
  TunnelNetwork tunnel_net_{iphelper::SystemIpHelper(), table_.policy()};
  std::mutex mu_;
  std::optional<std::string> saved_;
  int enrolls_ = 0;
  std::vector<std::string> filters_;
};

}  // namespace norvale::vpn::testing
