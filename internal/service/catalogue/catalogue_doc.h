// Catalogue documents for tests and the benchmark: the header the public
// catalogue uses, rows built from a few fields, and Base64 profiles.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace norvale::catalogue::testdoc {

inline constexpr std::string_view kHeader =
    "#HostName,IP,Score,Ping,Speed,CountryLong,CountryShort,NumVpnSessions,Uptime,TotalUsers,TotalTraffic,LogType,"
    "Operator,Message,OpenVPN_ConfigData_Base64";

inline std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct Row {
  std::string host = "relay";
  std::string ip = "192.0.2.1";
  std::string score = "100";
  std::string ping = "10";
  std::string speed = "1000";
  std::string country_long = "Japan";
  std::string country_short = "JP";
  std::string sessions = "3";
  std::string profile_b64 = Base64("client\ndev tun\n");
};

// One row under kHeader.
inline std::string Line(const Row& r) {
  return fmt::format("{},{},{},{},{},{},{},{},3600,42,1024,2weeks,op,,{}", r.host, r.ip, r.score, r.ping, r.speed,
                     r.country_long, r.country_short, r.sessions, r.profile_b64);
}

// A whole document as the catalogue serves it: banner, header, rows, closing "*".
template <typename Rows>
std::string Document(const Rows& rows, std::string_view eol = "\r\n") {
  std::string doc = "*vpn_servers";
  doc += eol;
  doc += kHeader;
  doc += eol;
  for (const Row& r : rows) {
    doc += Line(r);
    doc += eol;
  }
  doc += "*";
  doc += eol;
  return doc;
}

}  // namespace norvale::catalogue::testdoc
