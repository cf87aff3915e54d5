// SanitizeProfile (see sanitize_profile.h). The directive tables are the
// service's own allow list; the line rules are hand-written because the
// profile format is OpenVPN's own and no library reads it.
#include "internal/vpn/openvpn/sanitize_profile.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace norvale::vpn::openvpn {
namespace {

// Reduces an OpenVPN profile to the lines worth keeping, plus one port and one transport. Each
// line is trimmed and then handled as part of an open inline block, as the start of a block, or as
// a directive looked up in these tables. Unknown names stop the run with an error, while known
// ones are checked, copied or silently dropped. The port and transport are returned apart from the
// kept text, and the result exists only if a closed ca block and a remote were found.
constexpr std::array<std::string_view, 30> kKnown = {
    "client",      "dev",          "proto",           "remote",          "resolv-retry",  "nobind",
    "persist-key", "persist-tun",  "cipher",          "data-ciphers",    "auth",          "remote-cert-tls",
    "verify-x509-name", "tls-version-min", "verb",   "mute",            "connect-retry", "connect-retry-max",
    "reneg-sec",   "comp-lzo",     "auth-user-pass",  "route",           "route-metric",  "redirect-gateway",
    "dhcp-option", "sndbuf",       "rcvbuf",          "keepalive",       "ping",          "ping-restart",
};

// Directives copied to the output. A name must also stand in kKnown, since that table is consulted
// first and refuses everything else.
constexpr std::array<std::string_view, 7> kKept = {
    "cipher", "data-ciphers", "auth", "remote-cert-tls", "verify-x509-name", "tls-version-min", "reneg-sec",
};

constexpr std::array<std::string_view, 4> kBlocks = {"ca", "key", "cert", "tls-auth"};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal port 1..65535: ASCII digits only.
std::optional<int> ParsePort(std::string_view s) {
  // Ten digits at most keep v within a 64-bit long. "0000001194" gives 1194, while "70000" passes
  // this test and fails the range check.
  if (s.empty() || s.size() > 10) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<int>(v);
}

bool ValidIPv4(std::string_view s) {
  std::string z(s);
  if (z.find('\0') != std::string::npos) return false;
  in_addr a{};
  return ::inet_pton(AF_INET, z.c_str(), &a) == 1;
}

}  // namespace

Result<SanitizedProfile> SanitizeProfile(std::string_view profile, std::string_view server_ip) {
  if (!ValidIPv4(server_ip)) return Error::New("invalid server IPv4 address");

  std::string out;
  std::string_view open_block;  // the name of the open inline block, empty outside
  bool saw_ca = false;
  std::optional<int> port;
  std::optional<std::string_view> remote_transport;
  std::optional<std::string_view> proto;

  std::size_t pos = 0;
  // With <=, an empty profile or a final newline gives one last empty line, which is skipped.
  // Without a newline, end is the size and pos moves one past it, ending the loop.
  while (pos <= profile.size()) {
    std::size_t lf = profile.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? profile.size() : lf;
    std::string_view line = Trim(profile.substr(pos, end - pos));
    pos = end + 1;

    // Applies inside inline blocks too, so their blank and comment lines do not reach the output.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos)
      return Error::New("invalid profile character");

    if (!open_block.empty()) {
      // The 3 counts "</" and ">": for ca, "</ca>" has 2 + 3 = 5 characters. The closing line
      // clears open_block and is still copied below.
      if (line.size() == open_block.size() + 3 && line.starts_with("</") && line.ends_with('>') &&
          line.substr(2, open_block.size()) == open_block) {
        open_block = {};
      } else if (line.front() == '<') {
        return Error::New("nested inline block");
      }
      out.append(line);
      out.push_back('\n');
      continue;
    }

    if (line.front() == '<') {
      std::string_view name;
      if (line.size() > 2 && line.back() == '>') {
        std::string_view inner = line.substr(1, line.size() - 2);
        if (Contains(kBlocks, inner)) name = inner;
      }
      if (name.empty()) return Error::New("unsupported inline block " + std::string(line));
      // Points into `profile`, which outlives the loop.
      open_block = name;
      if (name == "ca") saw_ca = true;
      out.append(line);
      out.push_back('\n');
      continue;
    }

    std::vector<std::string_view> f = Fields(line);
    std::string_view name = f[0];
    // The dashes are dropped for the lookup only; a kept line is written with f[0] as it stood.
    if (name.size() > 1 && name.starts_with("--")) name.remove_prefix(2);
    if (!Contains(kKnown, name)) return Error::New("unsupported OpenVPN directive " + std::string(name));

    if (name == "proto") {
      if (f.size() != 2) return Error::New("invalid proto");
      proto = f[1];
    } else if (name == "auth-user-pass") {
      if (f.size() != 1) return Error::New("external credential files prohibited");
    } else if (name == "remote") {
      if ((f.size() != 3 && f.size() != 4) || f[1] != server_ip)
        return Error::New("profile remote does not match catalogue");
      auto p = ParsePort(f[2]);
      if (!p) return Error::New("invalid server port");
      // Repeated remotes are accepted if they share one port, and the last transport named among
      // them counts.
      if (port && *port != *p) return Error::New("multiple remotes not supported");
      port = p;
      if (f.size() == 4) remote_transport = f[3];
    } else if (Contains(kKept, name)) {
      // Fields splits at every space and the loop below joins with single ones, which would alter
      // a quoted value.
      if (line.find_first_of("\\\"'") != std::string_view::npos)
        return Error::New("quoted profile directives prohibited");
      for (std::size_t i = 0; i < f.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out.append(f[i]);
      }
      out.push_back('\n');
    }
    // Every other known directive is dropped.
  }

  if (!open_block.empty() || !saw_ca || !port) return Error::New("profile missing complete CA/remote");

  std::optional<std::string_view> t = remote_transport ? remote_transport : proto;
  std::string transport;
  if (t && (*t == "udp" || *t == "udp4")) {
    transport = "udp4";
  } else if (t && (*t == "tcp" || *t == "tcp-client" || *t == "tcp4-client")) {
    transport = "tcp4-client";
  } else {
    return Error::New("unsupported transport");
  }
  return SanitizedProfile{.kept = std::move(out), .port = *port, .transport = std::move(transport)};
}

}  // namespace norvale::vpn::openvpn
