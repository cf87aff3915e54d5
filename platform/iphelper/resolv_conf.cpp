// resolv.conf name servers (see resolv_conf.h).
#include "platform/iphelper/resolv_conf.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

namespace norvale::iphelper {
namespace {

// Turns resolver configuration text into a list of server addresses: each line is split into
// words, the zone is cut from the value of a nameserver line, and IsLoopback then drops loopback
// addresses and values that are no address.
bool IsLoopback(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return false;
  }
  return true;  // not an address at all: unusable
}

}  // namespace

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    // A scoped IPv6 server ("fe80::1%eth0") is kept without its zone.
    if (auto pct = value.find('%'); pct != std::string::npos) value.resize(pct);
    // Must follow the zone cut: inet_pton refuses fe80::1%eth0, and IsLoopback would drop it as no
    // address.
    if (IsLoopback(value)) continue;
    out.push_back(value);
  }
  return out;
}

std::vector<std::string> ReadResolvConf(const std::string& path) {
  std::ifstream f(path);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ParseResolvConf(ss.str());
}

}  // namespace norvale::iphelper
