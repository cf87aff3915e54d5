// Which catalogue relays an OpenVPN connection tries, and the walk over them:
// the walk ends at the first attempt that ever connected, at a clean-up that
// could not finish (the machine may be left changed, so no further server is
// touched) or when the caller cancels.
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/service/catalogue/server.h"

namespace norvale::vpn::openvpn {

// The servers to try, in order: with the mode "country" only those of
// `country_code` (compared byte for byte), then every server whose id is
// `server_id` moved to the front in catalogue order. The protocol is not
// consulted.
std::vector<catalogue::Server> eligibleOpenVPNServers(const std::vector<catalogue::Server>& servers,
                                                      std::string_view mode, std::string_view country_code,
                                                      std::string_view server_id, std::string_view protocol);

// One server attempt: whether it ever reported "connected", and its error.
using ServerAttempt = std::function<std::pair<bool, Error>(const catalogue::Server&)>;

Error tryOpenVPNServers(const Context& ctx, const std::vector<catalogue::Server>& servers,
                        const ServerAttempt& attempt);

}  // namespace norvale::vpn::openvpn
