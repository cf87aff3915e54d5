// The whole-service test's stand-ins on the peer side of the client/peer
// topology, as the extension of its own peer program: on the gateway's
// address, over HTTPS from the peer's test CA (the certificate in the work
// folder's "ca.pem"),
//   - the attribution back end: the scripted library back end with its
//     referral and activation routes, the installer reports, and a file to
//     download ("/files/payload", kPayloadSize bytes of the
//     fixture pattern);
//   - the measurement service, serving the configuration of kMeasurementAppId.
// Commands, answered one item a line:
//   e2e-origins    "attribution <origin>" and "measurement <origin>"
//   e2e-reports    the installer reports' bodies, in arrival order
//   e2e-requests   "<method> <path> <client address>" of the attribution
//                  server's requests
//   e2e-backend    "<method> <path> <status> <body>" of the library back end's
//                  requests (the body on one line)
//   e2e-events     the names of the events the library delivered in batches
//   e2e-uploads    one line per measurement event uploaded (its text form),
//                  and "property <text form>" per user property
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/service/e2e/e2e_fixtures.h"
#include "internal/mivo/testing/served_backend.h"
#include "mivo/core/events/upload/testing/event_batch_endpoint.h"
#include "mivo/testing/backend/activation_route.h"
#include "mivo/testing/backend/referral_routes.h"
#include "mivo/testing/backend/scripted_backend.h"
#include "testing/https/replies.h"
#include "testing/installer_reports/installer_reports_backend.h"
#include "testing/measurement/measurement_server.h"
#include "testing/topology/addresses.h"
#include "testing/topology/peer_extension.h"

namespace norvale::testing::topology {
namespace {

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// The claim's answer: a referral from kReferralParent, acquired by invitation.
std::string ReferralClaim() {
  return std::string(R"({"schema_version":4,"touch_kind":"referral","candidate":{"kind":"link",)") +
         R"("parent_installation_id":")" + std::string(e2e::kReferralParent) +
         R"(","occurred_at":"2025-12-31T00:00:00Z","receipt_sequence":1,"valid":true},"safe_route":null,)"
         R"("paid":null,"acquisition":{"source":"invite","medium":"referral","campaign":null,"campaign_id":null}})";
}

class WholeServicePeer final : public PeerExtension {
 public:
  WholeServicePeer()
      : reports_(nullptr, TestServerOptions{.bind_address = kGatewayV4}),
        backend_(std::string(e2e::kAttributionAppId), reports_.Origin()),
        batches_(backend_),
        measurement_(MeasurementServer::Start(TestServerOptions{.bind_address = kGatewayV4})) {
    referrals_ = ::mivo::testing::ReferralRoutes::install(backend_, std::string(e2e::kAppVariant));
    activation_ = ::mivo::testing::ActivationRoute::install(backend_, std::string(e2e::kAppVariant));
    // Decisions name the parent the referral routes attributed.
    activation_->set_parent_lookup([routes = referrals_](const std::string& id) { return routes->parent_of(id); });
    // The installer's token is a referral touch.
    referrals_->add_claim(std::string(e2e::kInstallerToken), ReferralClaim());
    // No paid-install routes here: the paid module stays off.
    backend_.set_config_edit([](auto& spec) {
      for (auto& m : spec.modules) {
        if (m.name != "paid_attribution") continue;
        m.rule_enabled = false;
        m.basis_points = 0;
      }
    });
    mivo::testing::ServeBackend(reports_.server(), backend_,
                                {::mivo::testing::kBootstrapRoute, ::mivo::testing::kSdkConfigRoute,
                                 ::mivo::testing::kPrivacyCodeRoute, mivo::testing::kEventBatchRoute,
                                 ::mivo::testing::kRedeemRoute, ::mivo::testing::kClaimRoute,
                                 ::mivo::testing::kStatusRoute, ::mivo::testing::kActivationRoute});
    reports_.server().Handle(std::string(e2e::kPayloadPath), ReplySized(e2e::kPayloadSize));
    measurement_->ServeConfig(e2e::kMeasurementAppId);
  }

  std::optional<std::vector<std::string>> Command(const std::string& line) override {
    std::vector<std::string> out;
    if (line == "e2e-origins") {
      out = {"attribution " + reports_.Origin(), "measurement " + measurement_->Origin()};
    } else if (line == "e2e-reports") {
      for (const auto& r : reports_.Received()) out.push_back(OneLine(r.body));
    } else if (line == "e2e-requests") {
      for (const auto& r : reports_.server().Requests()) out.push_back(r.method + " " + r.path + " " + r.peer);
    } else if (line == "e2e-backend") {
      for (const auto& r : backend_.requests())
        out.push_back(r.method + " " + r.path + " " + std::to_string(r.answered) + " " + OneLine(r.body));
    } else if (line == "e2e-events") {
      for (const auto& b : batches_.batches()) out.insert(out.end(), b.event_names.begin(), b.event_names.end());
    } else if (line == "e2e-uploads") {
      for (const auto& u : measurement_->Uploads())
        for (const auto& b : u.batch.bundle()) {
          for (const auto& e : b.event()) out.push_back(OneLine(e.ShortDebugString()));
          for (const auto& p : b.user_property()) out.push_back("property " + OneLine(p.ShortDebugString()));
        }
    } else {
      return std::nullopt;
    }
    return out;
  }

 private:
  InstallerReportsBackend reports_;
  ::mivo::testing::ScriptedBackend backend_;
  ::mivo::testing::EventBatchEndpoint batches_;
  std::unique_ptr<MeasurementServer> measurement_;
  std::shared_ptr<::mivo::testing::ReferralRoutes> referrals_;
  std::shared_ptr<::mivo::testing::ActivationRoute> activation_;
};

}  // namespace

std::unique_ptr<PeerExtension> StartPeerExtension(const std::string&) { return std::make_unique<WholeServicePeer>(); }

}  // namespace norvale::testing::topology
