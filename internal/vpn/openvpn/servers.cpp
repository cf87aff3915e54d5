// Server choice and the walk over the servers (see servers.h).
#include "internal/vpn/openvpn/servers.h"

#include <algorithm>

#include "internal/service/controller/engine.h"

namespace norvale::vpn::openvpn {

// Builds the ordered list of candidates, then tries them one at a time through the caller's
// attempt function. A preferred server outside the chosen country is filtered out before the
// reordering, so it is never brought back.
std::vector<catalogue::Server> eligibleOpenVPNServers(const std::vector<catalogue::Server>& servers,
                                                      std::string_view mode, std::string_view country_code,
                                                      std::string_view server_id, std::string_view /*protocol*/) {
  std::vector<catalogue::Server> out;
  for (const auto& s : servers) {
    if (mode == "country" && s.country_code != country_code) continue;
    out.push_back(s);
  }
  if (!server_id.empty()) {
    std::stable_partition(out.begin(), out.end(), [&](const catalogue::Server& s) { return s.id == server_id; });
  }
  return out;
}

Error tryOpenVPNServers(const Context& ctx, const std::vector<catalogue::Server>& servers,
                        const ServerAttempt& attempt) {
  Error last;
  for (const auto& server : servers) {
    // Checked before each attempt, so a cancelled caller starts no new one.
    if (auto err = ctx.Err()) return err;
    auto [connected, err] = attempt(server);
    if (connected || Is(err, controller::ErrTunnelCleanupIncomplete)) return err;
    // Cancelled during the attempt: its own error is returned rather than the context's.
    if (ctx.Done()) return err;
    last = err;
  }
  // An empty list leaves this error unset.
  return last;
}

}  // namespace norvale::vpn::openvpn
