/*
 * Decides which attribution origin and app key apply, letting the remote configuration replace the
 * built-in pair only as a whole. Resolve reads wi.as, and whichever pair it considers goes through
 * Server::Valid, which needs both ValidOrigin and ValidAppKey to pass. ValidOrigin cuts the text
 * into scheme and authority and leaves host and port to SplitAuthority, whose lower-cased host
 * then decides whether plain http is acceptable. Nothing here keeps state, and bad input gives
 * false or an unusable result instead of an error.
 */
#include "internal/attribution/server.h"

#include <algorithm>
#include <cctype>

#include "base/json_value.h"

namespace norvale::attribution {

namespace {

constexpr std::size_t kMaxOrigin = 2048;
constexpr std::size_t kKeyBody = 43;

// The cast is needed because std::isalnum is undefined for negative values, which a non-ASCII char
// can have.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsKeyChar(char c) { return IsAlnum(c) || c == '_' || c == '-'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ValidPort(std::string_view port) {
  // Five digits at most keep value below 100000, so the int cannot overflow; 65536 still gets
  // through to the range check and fails there.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-'; });
}

bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (;;) {
    std::size_t dot = host.find('.');
    if (!ValidLabel(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot this leaves an empty host, which ValidLabel refuses on the next pass,
    // so "a.example." fails just as "a..example" does.
    host.remove_prefix(dot + 1);
  }
}

std::string TextMember(const json::Value& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// wi.as, or null when wi is missing or not an object.
json::Value AsMember(const store::RemoteConfig& config) {
  auto wi = config.find("wi");
  if (wi == config.end() || !wi->second.is_object()) return nullptr;
  auto as = wi->second.find("as");
  if (as == wi->second.end()) return nullptr;
  return *as;
}

}  // namespace

bool ValidAppKey(std::string_view key, std::string_view prefix) {
  // An empty prefix fails here, so with none configured no key passes, not even one of exactly 43
  // characters.
  if (prefix.size() != 4 || prefix.back() != '_') return false;
  if (key.size() != prefix.size() + kKeyBody || !key.starts_with(prefix)) return false;
  key.remove_prefix(prefix.size());
  return std::all_of(key.begin(), key.end(), IsKeyChar);
}

bool SplitAuthority(std::string_view authority, std::string& host) {
  std::string_view h, rest;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inner = authority.substr(1, close - 1);
    if (inner.find(':') == std::string_view::npos) return false;
    if (!std::all_of(inner.begin(), inner.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; })) {
      return false;
    }
    h = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !ValidPort(rest.substr(1))) return false;
    }
  } else {
    std::size_t colon = authority.find(':');
    h = authority.substr(0, colon);
    if (!ValidHostName(h)) return false;
    if (colon != std::string_view::npos && !ValidPort(authority.substr(colon + 1))) return false;
  }
  host = Lower(h);
  return true;
}

bool ValidOrigin(std::string_view origin, bool allow_loopback_http) {
  if (origin.empty() || origin.size() > kMaxOrigin) return false;
  if (!std::all_of(origin.begin(), origin.end(), [](char c) { return c >= '!' && c <= '~'; })) return false;
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = Lower(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  // Just one slash goes: "a.example//" becomes "a.example/", which the next check refuses.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@\\") != std::string_view::npos) return false;
  std::string host;
  if (!SplitAuthority(rest, host)) return false;
  if (scheme == "https") return true;
  if (scheme == "http") return allow_loopback_http && (host == "127.0.0.1" || host == "[::1]");
  return false;
}

bool Server::Valid(bool allow_loopback_http, std::string_view prefix) const {
  return ValidOrigin(origin, allow_loopback_http) && ValidAppKey(app_key, prefix);
}

bool Server::Loopback() const { return Lower(origin).starts_with("http://"); }

bool SwitchedOff(const store::RemoteConfig& config) {
  json::Value as = AsMember(config);
  return as.is_boolean() && !as.get<bool>();
}

Resolved Resolve(const Server& built_in, const store::RemoteConfig& config, bool development, std::string_view prefix) {
  json::Value as = AsMember(config);
  if (as.is_boolean() && !as.get<bool>()) return Resolved{};
  if (as.is_object()) {
    Server remote{TextMember(as, "o"), TextMember(as, "k")};
    // Origin and key are accepted together or not at all, so a bad remote key also discards a good
    // remote origin.
    if (remote.Valid(development, prefix)) return Resolved{remote.origin, remote.app_key, true};
  }
  // The built-in texts are returned even when invalid, so callers must look at usable before using
  // them.
  return Resolved{built_in.origin, built_in.app_key, built_in.Valid(development, prefix)};
}

}  // namespace norvale::attribution
