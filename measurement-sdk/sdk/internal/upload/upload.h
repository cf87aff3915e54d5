// The upload of one measurement batch: a POST of the gzip-compressed Batch to
// the measurement service, folded into an Outcome. The outcome decides what
// becomes of the batch's records, so "not sent" is answered only when the
// request certainly never reached the service: the request is never replayed
// by the HTTP layer, and two flags raised by that layer tell whether a
// connection was opened and whether the header block went out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "internal/network/http/client.h"
#include "measurement-sdk/sdk/measurementpb/measurement.h"

namespace norvale::msdk::upload {

enum class Outcome : int {
  kDelivered = 1,  // a status from 200 to 299
  kRejected = 2,   // another status below 500, redirects included (never followed)
  kNotSent = 3,    // nothing reached the service
  kUnknown = 4,    // a failure after the header block was written, any other failure, or 5xx
};

// "delivered", "rejected", "not sent", "unknown"; empty for any other value.
std::string_view String(Outcome o);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The upload's request headers, in order.
const HeaderList& UploadHeaders();

// Sends one batch and says what became of it. Never fails otherwise.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Outcome Send(const Context& ctx, const measurementpb::Batch& batch) = 0;
};

// The built-in sender.
class AppMeasurement final : public Transport {
 public:
  AppMeasurement(network::Client c, std::string u, HeaderList h)
      : client(std::move(c)), url(std::move(u)), headers(std::move(h)) {}

  network::Client client;
  std::string url;  // the upload address; empty when the build sets no host
  HeaderList headers;

  Outcome Send(const Context& ctx, const measurementpb::Batch& batch) override;
};

// The sender for `app_id`: its upload host's "/a" (the Android-type host when
// the identifier contains ":android:", the Apple-type host otherwise), through
// `client` (the default client when absent).
AppMeasurement New(std::optional<network::Client> client, std::string_view app_id, HeaderList headers);

// The HTTP layer's default client: not pinned, names through the public
// resolver, no overall time limit to speak of.
network::Client DefaultClient();

// The upload hosts of the build; empty by default, so nothing leaves the machine.
std::string AndroidHost();
std::string AppleHost();
// "https://<AppleHost()>", or empty when the build sets none: the default
// configuration origin.
std::string AppleOrigin();

// Sets each header to its single value (names in canonical capitalisation),
// then makes sure no User-Agent goes out unless one was set to a non-empty value.
void SetHeaders(network::Request& request, const HeaderList& headers);

// The redirect rule of uploads and configuration fetches: a redirect answer is
// the response and is never followed.
void NoRedirects(network::Request& request);

// Whether a failed request certainly sent nothing: a name-resolution failure
// or a failure to connect.
bool preWrite(network::FailureClass failure);

// "content-encoding" -> "Content-Encoding".
std::string CanonicalHeaderName(std::string_view name);

// gzip (RFC 1952) of `data` at the default compression level.
Result<std::string> Gzip(std::string_view data);

}  // namespace norvale::msdk::upload
