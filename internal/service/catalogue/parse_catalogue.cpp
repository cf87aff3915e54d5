// The catalogue's lines, columns and rows (see parse_catalogue.h).
#include "internal/service/catalogue/parse_catalogue.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "internal/service/catalogue/base64.h"
#include "internal/service/catalogue/decimal.h"
#include "internal/service/catalogue/lenient_csv.h"
#include "internal/service/catalogue/valid_utf8.h"

namespace norvale::catalogue {

const Error ErrNoServers = Error::Sentinel("catalogue contains no servers");
const Error ErrNoUsableProfiles = Error::Sentinel("catalogue has no usable profiles");

namespace {

constexpr std::string_view kHeaderStart = "#HostName,";

// The lines that matter, in order: the header (without its "#") and every
// non-empty line after it that is neither a banner ("*") nor a comment ("#").
// A carriage return before a line feed is part of the line end, not the line.
class KeptLines {
 public:
  explicit KeptLines(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> Next() {
    while (!rest_.empty()) {
      const std::size_t lf = rest_.find('\n');
      std::string_view line = rest_.substr(0, lf);
      if (lf == std::string_view::npos) {
        rest_ = {};
      } else {
        rest_.remove_prefix(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
      }
      if (line.starts_with(kHeaderStart)) {
        ++kept_;
        return line.substr(1);
      }
      if (kept_ > 0 && !line.empty() && !line.starts_with('*') && !line.starts_with('#')) {
        ++kept_;
        return line;
      }
    }
    return std::nullopt;
  }

  // Whether at least two lines are kept: a header and something after it.
  static bool HasHeaderAndRow(std::string_view text) {
    KeptLines lines(text);
    return lines.Next() && lines.Next();
  }

 private:
  std::string_view rest_;
  std::size_t kept_ = 0;
};

// An IPv4 or IPv6 address in text form (no zone, no brackets).
bool IsAddress(std::string_view field) {
  std::array<char, 64> buf{};
  if (field.size() >= buf.size() || field.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf.data(), field.data(), field.size());
  unsigned char addr[16];
  return inet_pton(AF_INET, buf.data(), addr) == 1 || inet_pton(AF_INET6, buf.data(), addr) == 1;
}

// Where each column the rows need stands.
struct Columns {
  std::size_t host_name = 0, ip = 0, score = 0, ping = 0, speed = 0, country_long = 0, country_short = 0, profile = 0;
  std::optional<std::size_t> num_vpn_sessions;
};

// Finds the columns in the header (a repeated name: the later column).
Result<Columns> FindColumns(const std::vector<std::string_view>& header) {
  Columns c;
  const std::pair<std::string_view, std::size_t*> required[] = {
      {"HostName", &c.host_name},         {"IP", &c.ip},
      {"Score", &c.score},                {"Ping", &c.ping},
      {"Speed", &c.speed},                {"CountryLong", &c.country_long},
      {"CountryShort", &c.country_short}, {"OpenVPN_ConfigData_Base64", &c.profile},
  };
  std::optional<std::size_t> found[std::size(required)];
  for (std::size_t i = 0; i < header.size(); ++i) {
    for (std::size_t k = 0; k < std::size(required); ++k) {
      if (header[i] == required[k].first) found[k] = i;
    }
    if (header[i] == "NumVpnSessions") c.num_vpn_sessions = i;
  }
  for (std::size_t k = 0; k < std::size(required); ++k) {
    if (!found[k]) return Errorf("catalogue missing {}", required[k].first);
    *required[k].second = *found[k];
  }
  return c;
}

std::optional<Server> ReadRow(const std::vector<std::string_view>& f, const Columns& c) {
  if (!IsAddress(f[c.ip])) return std::nullopt;
  std::optional<std::string> profile = DecodeBase64(f[c.profile], kMaxProfileBytes);
  if (!profile) return std::nullopt;
  Server s;
  s.id = ValidUtf8(f[c.host_name]);
  s.host = s.id;
  s.ip = std::string(f[c.ip]);
  s.country_code = ValidUtf8(f[c.country_short]);
  s.country_name = ValidUtf8(f[c.country_long]);
  s.score = SaturatingInt64(f[c.score]);
  s.speed = SaturatingInt64(f[c.speed]);
  s.ping = SaturatingInt64(f[c.ping]);
  if (c.num_vpn_sessions) s.num_vpn_sessions = SaturatingInt64(f[*c.num_vpn_sessions]);
  s.profile = std::move(*profile);
  return s;
}

}  // namespace

Result<std::vector<Server>> ParseCatalogue(std::string_view text) {
  if (!KeptLines::HasHeaderAndRow(text)) return ErrNoServers;

  LenientCsvReader reader([lines = KeptLines(text)]() mutable { return lines.Next(); });
  std::vector<std::string_view> fields;
  auto more = reader.Next(fields);
  if (!more.ok()) return more.error();
  Result<Columns> columns = FindColumns(fields);

  // Every record is read before a missing column is reported: a reader error
  // anywhere in the document comes first.
  std::vector<Server> servers;
  for (;;) {
    more = reader.Next(fields);
    if (!more.ok()) return more.error();
    if (!*more) break;
    if (!columns.ok()) continue;
    if (auto s = ReadRow(fields, *columns)) servers.push_back(std::move(*s));
  }
  if (!columns.ok()) return columns.error();
  if (servers.empty()) return ErrNoUsableProfiles;

  std::stable_sort(servers.begin(), servers.end(), [](const Server& a, const Server& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.speed != b.speed) return a.speed > b.speed;
    return a.ping < b.ping;
  });
  return servers;
}

}  // namespace norvale::catalogue
