// The library's own HTTP transport, used when the host hands it no send
// callback: a synchronous HTTP/1.1 client on libcurl that speaks HTTPS (plain
// HTTP only as its policy allows), never follows redirects, keeps no cookies,
// sends only the caller's headers, reads at most 1 MiB of body and keeps every
// exchange inside its deadline. Peer and host verification are always on and
// trust comes from the system bundle, whatever SSL_CERT_FILE says; a test CA
// and shorter time-outs come only through the test constructor. libcurl's
// OpenSSL backend fetches no CRL or OCSP answer, so certificate revocation is
// not checked.
//
// The rules (URL checks, policies, time-out arithmetic, the resend and
// proxy-authentication machines, the error mapping) are kept apart from
// libcurl behind `TransportExchange`, so they can be tested on a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/platform/host/checked_transport.h"
#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/platform/host/plain_http_policy.h"
#include "mivo/windows/route_interface.h"

namespace mivo::windows {

struct TransportTimeouts {
  std::chrono::nanoseconds connect = std::chrono::seconds(10);
  std::chrono::nanoseconds read_write = std::chrono::seconds(20);
  std::chrono::nanoseconds total = std::chrono::seconds(120);
};

// Where a checked URL goes: the object name is the path ("/" when empty) and
// the query with its "?", exactly as the URL has them.
struct TransportTarget {
  bool https = true;
  std::string host;  // as written; an IPv6 address keeps its brackets
  std::uint16_t port = 443;
  std::string object;
  friend bool operator==(const TransportTarget&, const TransportTarget&) = default;
};

// The URL rules, decided before anything is sent: bytes 0x21..0x7E only, no
// "#", scheme https (or http as the policy allows), a host, no user name or
// password, and under `loopback` a plain-HTTP host of exactly "127.0.0.1",
// "::1" or "[::1]".
std::optional<TransportTarget> transport_check_url(std::string_view url, PlainHttpPolicy policy);

// A time-out for one blocking step: the smaller of what is left and the
// configured value, in whole milliseconds, within 1..2^31-1.
std::uint32_t transport_timeout_ms(std::chrono::nanoseconds remaining, std::chrono::nanoseconds configured);

// One send of the request as the exchange performs it.
struct AttemptSettings {
  bool keep_alive = false;       // false: a fresh connection, closed afterwards
  bool proxy_auth = false;       // answer a proxy's Negotiate or NTLM challenge
  bool private_session = false;  // not the transport's shared session
  std::uint32_t connect_ms = 0;
  std::uint32_t read_write_ms = 0;
  std::chrono::nanoseconds deadline{};  // on the transport's monotonic clock
};

enum class AttemptError : std::uint8_t {
  none,
  resend,     // the request must be sent again
  timeout,    // a time-out of the exchange itself
  too_large,  // the declared or received body is above 1 MiB (with the status)
  other,
};

struct AttemptResult {
  AttemptError error = AttemptError::none;
  std::uint32_t status = 0;
  std::string head;  // the final response head without its status line
  Bytes body;
  bool proxy_offers_negotiate_or_ntlm = false;  // with a 407
};

class TransportExchange {
 public:
  virtual ~TransportExchange() = default;
  virtual AttemptResult perform(const TransportTarget& target, const HttpRequest& request,
                                std::string_view header_block, const AttemptSettings& settings) = 0;
};

// The exchange rules over any `TransportExchange`.
class WinHttpTransport final : public HttpTransport {
 public:
  // The library's transport: system trust, the platform's proxy setting
  // (empty: none) and resolver.
  WinHttpTransport(PlainHttpPolicy policy, std::string proxy = {}, AddressResolver resolve = literal_addresses_only);
  // For tests only: a CA to trust instead of the system's, other time-outs and clock.
  static std::unique_ptr<WinHttpTransport> for_test(PlainHttpPolicy policy, std::string ca_pem,
                                                    TransportTimeouts timeouts, AddressResolver resolve,
                                                    std::string proxy = {}, MonotonicNow now = steady_monotonic_now());
  // The rules over another exchange.
  WinHttpTransport(PlainHttpPolicy policy, std::shared_ptr<TransportExchange> exchange, TransportTimeouts timeouts,
                   MonotonicNow now);

  TransportResult send(const HttpRequest& request) override;

  PlainHttpPolicy policy() const { return policy_; }

 private:
  std::variant<AttemptResult, TransportFault> exchange(const TransportTarget& target, const HttpRequest& request,
                                                       std::string_view header_block, AttemptSettings settings);

  PlainHttpPolicy policy_;
  std::shared_ptr<TransportExchange> exchange_;
  TransportTimeouts timeouts_;
  MonotonicNow now_;
};

// The libcurl exchange: the transport's shared session (TLS sessions and DNS
// entries shared under locks; connections are not) and a private one per
// proxy-authentication attempt.
struct CurlExchangeSettings {
  std::optional<std::string> ca_pem;  // none: the system bundle
  std::string proxy;                  // empty: no proxy, and the environment is never read
  AddressResolver resolve = literal_addresses_only;
  MonotonicNow now = steady_monotonic_now();
};
std::shared_ptr<TransportExchange> curl_exchange(CurlExchangeSettings settings);

// The system trust bundle libcurl is pointed at.
inline constexpr std::string_view kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace mivo::windows
