// Linked into a test build of norvale-service (masque_lab_service): before
// main, it hands the MASQUE attempt an adjuster that, on every attempt, reads
// "<platform root>/lab/masque.json" ({"origin","caFile","serverName",
// "connectUri","port"}) and points enrolment at that registration origin with
// that CA, and the session at that server name, URI and port. Without the file
// the attempt is left as built. While "<root>/lab/hold-before-setup" exists,
// an attempt whose handshake is done writes its process id to
// "<root>/lab/held-before-setup" and waits there, before the tunnel's routes
// and DNS are set, until the hold file is gone or the attempt ends: a test can
// kill the service at exactly that point. The product's program never
// contains this.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "base/json_value.h"
#include "internal/network/http/fetch.h"
#include "internal/network/http/transports_seam.h"
#include "internal/vpn/masque_attempt.h"
#include "orvik/libtunnel/enroll.h"
#include "orvik/libtunnel/tunnel.h"
#include "testing/service/lab_settings.h"

namespace norvale::vpn {
namespace {

using testing::service::ReadAll;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void HoldBeforeSetup(MasqueOps& ops, const std::string& lab) {
  ops.setupRoute = [setup = ops.setupRoute, hold = lab + "/hold-before-setup", held = lab + "/held-before-setup"](
                       const Context& ctx, std::uint64_t luid, std::string_view address) -> Error {
    if (Exists(hold)) {
      // Whole or not at all: the test reads the id as soon as the file shows.
      const std::string partial = held + ".partial";
      { std::ofstream(partial) << ::getpid(); }
      if (std::rename(partial.c_str(), held.c_str()) != 0) return Error::Sys(errno, "mark the hold before set-up");
      while (Exists(hold))
        if (!ctx.Sleep(20ms)) return ctx.Err();
    }
    return setup(ctx, luid, address);
  };
}

void PointAtLab(MasqueOps& ops) {
  const std::optional<testing::service::Lab> lab = testing::service::ReadLab("masque.json");
  if (!lab) return;
  const json::Value& doc = lab->settings;
  const std::string origin = doc.value("origin", "");
  const std::string ca = ReadAll(doc.value("caFile", ""));
  orvik::libtunnel::SetSessionSettingsForTesting({.server_name = doc.value("serverName", ""),
                                                  .connect_uri = doc.value("connectUri", ""),
                                                  .port = doc.value("port", std::uint16_t{443})});
  ops.newBoundClient = [ca](const Context& ctx) {
    network::Transports via = network::DefaultTransports();
    via.test_ca_pem = ca;
    return network::NewClient(ctx, true, via);
  };
  ops.enroll = [origin](const Context& ctx, const network::Client& client, std::string_view name,
                        std::string_view locale, std::string_view model) {
    return orvik::libtunnel::EnrollWithClient(ctx, client, name, locale, model, {.origin = origin});
  };
  HoldBeforeSetup(ops, lab->folder);
}

[[maybe_unused]] const bool installed = [] {
  SetMasqueOpsAdjusterForTesting(PointAtLab);
  return true;
}();

}  // namespace
}  // namespace norvale::vpn
