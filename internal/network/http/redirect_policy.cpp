// The four redirect policies of the service's HTTP clients (see redirect_policy.h).
#include "internal/network/http/redirect_policy.h"

#include "base/format.h"

namespace norvale::network {

// Builds each redirect policy as a closure that looks at one pending hop and returns an empty
// Error to follow it or the reason to refuse it. The sentinels are shared values, so a caller can
// still recognise a refusal with Is after the client has put more text in front of it. The
// allow-list policy is the one that nests: its own check runs first, and hops that pass go on to
// the policy it was given.
const Error ErrRedirectLimitExceeded = Error::Sentinel("redirect limit exceeded");
const Error ErrRedirectMustUseHTTPS = Error::Sentinel("redirect must use HTTPS");
const Error ErrResourceRedirectNotAllowed = Error::Sentinel("resource redirect is not allowed");
const Error ErrTunnelRedirectNotAllowed = Error::Sentinel("tunnel geo redirects are not allowed");

namespace {
constexpr int kServiceMaxRequests = 5;   // the first request and 4 redirects
constexpr int kDefaultMaxRequests = 10;  // the usual platform default, "10 redirects"
}  // namespace

RedirectPolicy ServiceRedirectPolicy() {
  return [](const RedirectHop& hop) -> Error {
    // The count is tested before the scheme, so a fifth redirect to an http URL reports the limit.
    if (hop.requests_made >= kServiceMaxRequests) return ErrRedirectLimitExceeded;
    if (hop.scheme != "https") return ErrRedirectMustUseHTTPS;
    return {};
  };
}

RedirectPolicy AllowListRedirectPolicy(AllowFunc allow, RedirectPolicy next) {
  return [allow = std::move(allow), next = std::move(next)](const RedirectHop& hop) -> Error {
    if (!allow(hop.url)) return ErrResourceRedirectNotAllowed;
    // Without a next policy the allow list alone decides.
    return next ? next(hop) : Error();
  };
}

RedirectPolicy TunnelRedirectPolicy() {
  return [](const RedirectHop&) -> Error { return ErrTunnelRedirectNotAllowed; };
}

RedirectPolicy DefaultRedirectPolicy() {
  return [](const RedirectHop& hop) -> Error {
    if (hop.requests_made >= kDefaultMaxRequests) return Errorf("stopped after {} redirects", kDefaultMaxRequests);
    // The comparison is exact and relies on the hop carrying its scheme in lower case.
    if (hop.scheme != "http" && hop.scheme != "https") {
      return Errorf("unsupported protocol scheme {}", Quote(hop.scheme));
    }
    return {};
  };
}

}  // namespace norvale::network
