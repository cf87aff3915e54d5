// A test build of norvale-service for the service-process tests of the
// OpenVPN attempt. It is the service program with one change: the engine's
// stand-ins are read from "<platform root>/lab/openvpn.json"
// ({"catalogueUrl", "caFile", "registrationOrigin", "relayPassword"}): the
// OpenVPN attempt takes its relay catalogue from the catalogue fixture, the
// MASQUE attempt enrols at the registration fixture, both trusting the
// fixtures' CA, and the relay login's password may be replaced. Without the
// file it runs as built. The product's program never contains this.
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_value.h"
#include "internal/network/http/fetch.h"
#include "internal/network/http/transports_seam.h"
#include "internal/service/catalogue/download.h"
#include "internal/service/run/verbs.h"
#include "internal/vpn/engine.h"
#include "internal/vpn/masque_attempt.h"
#include "internal/vpn/openvpn/engine_binding.h"
#include "orvik/libtunnel/enroll.h"
#include "platform/fs/root.h"
#include "platform/programs/program_files.h"
#include "testing/openvpn/relay.h"

namespace norvale {
namespace {

struct Lab {
  std::string catalogue_url;
  std::string ca_pem;
  std::string registration_origin;
  std::optional<std::string> relay_password;
};

std::optional<Lab> ReadLab(const std::string& root) {
  auto doc = json::Parse(testing::openvpn::ReadFile(root + "/lab/openvpn.json"));
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  Lab lab{.catalogue_url = doc->value("catalogueUrl", ""),
          .ca_pem = testing::openvpn::ReadFile(doc->value("caFile", "")),
          .registration_origin = doc->value("registrationOrigin", ""),
          .relay_password = std::nullopt};
  if (doc->contains("relayPassword")) lab.relay_password = doc->value("relayPassword", "");
  return lab;
}

network::Transports Trusting(const std::string& ca_pem) {
  network::Transports via = network::DefaultTransports();
  via.test_ca_pem = ca_pem;
  return via;
}

// The engine with its own store and a catalogue from the fixture. The
// fixtures listen on this namespace's loopback, so their clients are never
// pinned to the physical adapter.
struct LabEngine {
  LabEngine(const store::Store& s, const Lab& lab)
      : store(s), provider(std::make_shared<catalogue::Provider>(catalogue::ProviderOptions{
                      .download = [lab](const Context& ctx, bool) -> Result<std::string> {
                        network::FetchResult got = network::Fetch(ctx, lab.catalogue_url, false,
                                                                  catalogue::kCatalogueLimit, Trusting(lab.ca_pem));
                        if (got.error) return got.error;
                        return std::move(got.body);
                      }})),
        engine(&store, Deps(lab)) {}

  vpn::EngineDeps Deps(const Lab& lab) {
    vpn::EngineDeps deps = vpn::RealEngineDeps();
    vpn::openvpn::OpenVPNDeps openvpn = vpn::openvpn::RealOpenVPNDeps(&store, provider.get());
    if (lab.relay_password) openvpn.relayLogin.password = *lab.relay_password;
    deps.openVPN = vpn::openvpn::OpenVPNAttempt(std::move(openvpn));
    deps.masque = [lab](vpn::Engine& engine, const Context& ctx, const controller::ProgressFunc& update) {
      vpn::MasqueOps ops = vpn::RealMasqueOps(engine.store());
      ops.newBoundClient = [lab](const Context& c) { return network::NewClient(c, false, Trusting(lab.ca_pem)); };
      ops.enroll = [lab](const Context& c, const network::Client& client, std::string_view name,
                         std::string_view locale, std::string_view model) {
        return orvik::libtunnel::EnrollWithClient(c, client, name, locale, model,
                                                  {.origin = lab.registration_origin});
      };
      return vpn::masqueAttempt(engine, ctx, update, ops);
    };
    return deps;
  }

  store::Store store;
  std::shared_ptr<catalogue::Provider> provider;
  vpn::Engine engine;
};

}  // namespace
}  // namespace norvale

int main(int argc, char** argv) {
  using namespace norvale;
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  service::RunEnv env;
  auto program = platform::OwnProgramPath();
  if (program.ok()) env.program_path = *program;
  auto root = platform::PlatformRoot();
  if (root.ok()) {
    env.root = *root;
  } else {
    env.root_error = root.error();
  }
  if (auto lab = root.ok() ? ReadLab(*root) : std::nullopt) {
    env.parts = [root = env.root, lab = *lab] {
      service::ServeParts parts = service::MachineParts(root);
      parts.new_engine = [lab](const store::Store& store,
                               std::shared_ptr<catalogue::Provider>) -> std::shared_ptr<controller::Engine> {
        auto owned = std::make_shared<LabEngine>(store, lab);
        return std::shared_ptr<controller::Engine>(owned, &owned->engine);
      };
      return parts;
    };
  }
  Error err = service::run(args, env);
  if (env.abandoned) {
    std::fflush(nullptr);
    _exit(err ? 1 : 0);
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
