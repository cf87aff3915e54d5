// The system resolver configuration, read as the fallback DNS list of an adapter
// that has none of its own in the interface settings. Loopback servers (a local
// stub such as 127.0.0.53) are left out: a socket pinned to a physical adapter
// cannot reach them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvale::iphelper {

// The "nameserver" entries of resolv.conf text, in order, loopback ones dropped.
std::vector<std::string> ParseResolvConf(std::string_view text);

// ParseResolvConf of the file at `path`; a missing or unreadable file gives none.
std::vector<std::string> ReadResolvConf(const std::string& path = "/etc/resolv.conf");

}  // namespace norvale::iphelper
