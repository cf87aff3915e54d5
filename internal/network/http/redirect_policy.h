// Which redirects a client follows. Every client of the service states its policy
// explicitly; the HTTP library's own following is never used, so each hop is
// checked here before any byte goes to the new target, and each hop resolves its
// name through our resolver.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvale::network {

// One redirect about to be followed.
struct RedirectHop {
  std::string url;     // the full target URL (a relative Location already resolved)
  std::string scheme;  // the target's scheme, lower case
  int requests_made = 0;  // requests made so far for this call, the first one included
};

// Empty to follow the hop, else the reason to refuse it (which fails the call).
using RedirectPolicy = std::function<Error(const RedirectHop&)>;

// Decides whether a URL may be fetched (for example the resources the screens ask for).
using AllowFunc = std::function<bool(std::string_view url)>;

extern const Error ErrRedirectLimitExceeded;        // "redirect limit exceeded"
extern const Error ErrRedirectMustUseHTTPS;         // "redirect must use HTTPS"
extern const Error ErrResourceRedirectNotAllowed;   // "resource redirect is not allowed"
extern const Error ErrTunnelRedirectNotAllowed;     // "tunnel geo redirects are not allowed"

// The service client's policy: at most 4 redirects, each to an https URL.
RedirectPolicy ServiceRedirectPolicy();

// Every target must pass `allow` (printed as a full URL); then `next` decides.
RedirectPolicy AllowListRedirectPolicy(AllowFunc allow, RedirectPolicy next);

// Refuses every redirect: geolocation through a tunnel answers directly or not at all.
RedirectPolicy TunnelRedirectPolicy();

// The platform's default: refused once 10 requests were made (so 9 redirects are
// followed, the 10th fails with "stopped after 10 redirects"), http or https only.
RedirectPolicy DefaultRedirectPolicy();

}  // namespace norvale::network
