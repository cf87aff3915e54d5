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

#include <cstdint>
#include <functional>
#include <memory>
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
};

// What came back. `status` is 0 when no answer arrived; status, status text and
// headers are filled whenever one did, also when `error` is set.
struct Response {
  int status = 0;
  std::string status_text;  // "429 Too Many Requests"
  Header headers;
  std::string url;          // the URL of the last request made
  std::int64_t body_bytes = 0;
  Error error;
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
