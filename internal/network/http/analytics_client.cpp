// The analytics client (see analytics_client.h).
#include "internal/network/http/analytics_client.h"

#include "internal/network/http/limits.h"

namespace norvale::network {

Client AnalyticsClient(const Transports& via) {
  ClientOptions options{.timeout = kAnalyticsTimeout, .redirect = DefaultRedirectPolicy()};
  // The client keeps the source, not one transport, and asks it again on every hop. The test
  // certificate is passed on only when one is set.
  if (via.test_ca_pem) return Client::ForTesting(via.physical(), std::move(options), *via.test_ca_pem);
  return Client(via.physical(), std::move(options));
}

}  // namespace norvale::network
