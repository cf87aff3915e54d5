// The service's HTTP client. Every HTTP exchange of the service (catalogue,
// configuration, geolocation, enrolment, analytics, downloads of the network
// helper) goes through one of these: it dials only through a network Transport
// (pinned interface, our own resolver on every hop, IPv4 only), never through a
// proxy, verifies every peer, follows redirects only as its policy allows, and
// streams the answer's body to the caller under a byte limit. Only status 200
// succeeds; on any failure the status and headers that arrived are kept.
//
// One Client may serve many calls on many threads at once; idle connections are
// kept between calls until CloseIdleConnections or the last copy goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/network/http/header.h"
#include "internal/network/http/redirect_policy.h"
#include "internal/network/transport.h"

namespace norvale::network {

// "response exceeds size limit": the body was longer than the caller's limit.
extern const Error ErrResponseTooLarge;
// "upstream HTTP request failed": wrapped with the status text of any answer but 200.
extern const Error ErrUpstreamStatus;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent exactly as given: names as written, every value on its own line.
  Header headers;
  std::string body;
  // Also read the body of a final answer other than 200 (and other than a
  // redirect) into the sink, under the same limit, for APIs that explain a
  // refusal in it. The call still fails: with ErrUpstreamStatus once that body
  // has been read, or with the error that ended the reading.
  bool read_failure_body = false;

  // Per-request behaviour, all off by default.
  // A redirect answer is the result, whatever the client's redirect policy.
  bool no_redirects = false;
  // The caller judges the status: the body of every final answer (2xx, 3xx and
  // failures alike) goes to the sink, and no status fails the call.
  bool any_status = false;
  // A body longer than the limit is cut there without an error: the sink gets
  // its first `limit` bytes and the transfer ends.
  bool cut_at_limit = false;
  // A connection of its own, opened for this request and closed after it:
  // never one kept from an earlier call, so the HTTP layer cannot silently
  // send the request a second time after finding a kept connection dead.
  bool fresh_connection = false;
  // Raised when the transfer opens its socket (before it connects).
  std::atomic<bool>* connection_flag = nullptr;
  // Raised once the request's header block has been written to the connection.
  std::atomic<bool>* header_flag = nullptr;
  // Limit on reaching the peer (name resolution, TCP and TLS) in place of the
  // transport's connect time-out; passing it fails the call as timed out.
  std::optional<Duration> connect_timeout;
  // Once connected, the longest time no byte may move in either direction;
  // passing it fails the call as timed out. Zero: no stall limit.
  Duration stall_limit{0};
  // Called with the final answer's status and headers before any of its body
  // is read (a redirect counts as final only with no_redirects); an error
  // ends the call with that error.
  std::function<Error(int status, const Header& headers)> on_head;
};

// What kind of failure ended a call, for callers that must tell whether a
// request can have reached its peer.
enum class FailureClass {
  kNone,
  kRequest,    // the request could not be built (bad URL, unsupported scheme)
  kResolve,    // the host name did not resolve
  kConnect,    // no connection: refused, unreachable, refused by a guard, no transport
  kTLS,        // the TLS handshake or the peer's certificate failed
  kTimeout,    // a deadline passed (the caller's or the client's time limit)
  kCanceled,   // the caller's context was cancelled
  kTransport,  // anything else, including failures after the answer began
};

// What came back. `status` is 0 when no answer arrived; status, status text and
// headers are filled whenever one did, also when `error` is set.
struct Response {
  int status = 0;
  std::string status_text;  // "429 Too Many Requests"
  Header headers;
  std::string url;          // the URL of the last request made
  std::int64_t body_bytes = 0;
  // The local IP address of the connection that carried the last exchange,
  // empty when none was made.
  std::string local_ip;
  Error error;
  FailureClass failure = FailureClass::kNone;  // set with `error`
};

// Takes the body of a 200 answer piece by piece; an error stops the transfer and
// becomes the call's error.
using BodySink = std::function<Error(std::string_view chunk)>;

struct ClientOptions {
  // Limit on a whole call, redirects and body included.
  Duration timeout = std::chrono::seconds(75);
  // Decides every redirect; empty follows none (the 3xx answer is the result).
  RedirectPolicy redirect;
};

class Client {
 public:
  Client(TransportSource source, ClientOptions options);

  // As above, but peers are verified against `ca_pem` alone instead of the
  // system's trust store. Tests only: their servers carry a certificate from a
  // CA made at run time.
  static Client ForTesting(TransportSource source, ClientOptions options, std::string ca_pem);

  // Sends `request`. On status 200 the body goes to `sink`, at most `limit`
  // bytes: a longer body fails with ErrResponseTooLarge, and the sink has then
  // seen only part of it. A body cut short fails with the read error after the
  // sink has taken what came. Any other status fails with "upstream HTTP request
  // failed: <status text>" without reading the body (unless the request has
  // read_failure_body). Cancelling `ctx` stops the
  // call at once with the context's error.
  Response Do(const Context& ctx, const Request& request, std::int64_t limit, const BodySink& sink) const;

  // Closes the connections kept for reuse.
  void CloseIdleConnections() const;

  Duration timeout() const;

  struct Shared;

 private:
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace norvale::network
