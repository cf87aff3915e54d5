// Which attribution server the service uses: the built-in one (build
// settings) unless the remote configuration names another valid one or
// switches attribution off, and the rules an origin and an app key must pass
// before the library is given them.
#pragma once

#include <string>
#include <string_view>

#include "internal/service/store/persistent.h"

namespace norvale::attribution {

struct Server {
  std::string origin;
  std::string app_key;

  // The origin passes ValidOrigin and the app key is `prefix` (four
  // characters ending "_") followed by 43 of A-Z, a-z, 0-9, "_" and "-".
  bool Valid(bool allow_loopback_http, std::string_view prefix) const;
  // The origin, in lower case, begins with "http://".
  bool Loopback() const;
};

struct Resolved {
  std::string origin;
  std::string app_key;
  bool usable = false;
};

// The server for this step: wi.as false switches attribution off; an object
// {o, k} that passes Valid is used; anything else falls back to the built-in
// server, usable when it is valid.
Resolved Resolve(const Server& built_in, const store::RemoteConfig& config, bool development, std::string_view prefix);

// Whether the remote configuration's wi.as is the boolean false.
bool SwitchedOff(const store::RemoteConfig& config);

// scheme "://" authority, optionally one "/" after it, nothing else; https
// with any well-formed host, http only on 127.0.0.1 or [::1] when allowed.
bool ValidOrigin(std::string_view origin, bool allow_loopback_http);

// `prefix` (four characters ending "_") followed by 43 of A-Z, a-z, 0-9, "_"
// and "-".
bool ValidAppKey(std::string_view key, std::string_view prefix);

// Host (lower case) and optional port of an authority; false when malformed.
bool SplitAuthority(std::string_view authority, std::string& host);

}  // namespace norvale::attribution
