// The records every HTTP exchange of the library passes through: the request the
// core builds, the response a transport hands back, the three ways a transport
// can fail, and the transport interface itself. The core never opens a
// connection; it gives each request to an `HttpTransport` of the host layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/wire/failures/api_failure.h"

namespace mivo {

enum class HttpMethod : std::uint8_t { get, post };

constexpr std::string_view http_method_word(HttpMethod m) { return m == HttpMethod::get ? "GET" : "POST"; }

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
using HttpHeaderList = std::vector<HttpHeader>;

// The largest request and response body, in bytes.
inline constexpr std::size_t kHttpBodyLimit = 1'048'576;

// A request of at most 1 MiB of body. Made only by http_request_new.
class HttpRequest {
 public:
  HttpMethod method() const { return method_; }
  const std::string& url() const { return url_; }
  const HttpHeaderList& headers() const { return headers_; }
  const Bytes& body() const { return body_; }

 private:
  friend Checked<HttpRequest> http_request_new(HttpMethod, std::string, HttpHeaderList, Bytes);
  HttpRequest(HttpMethod m, std::string url, HttpHeaderList headers, Bytes body)
      : method_(m), url_(std::move(url)), headers_(std::move(headers)), body_(std::move(body)) {}
  HttpMethod method_;
  std::string url_;
  HttpHeaderList headers_;
  Bytes body_;
};

// "request body exceeds 1 MiB" for a body above kHttpBodyLimit; else the four parts unchanged.
Checked<HttpRequest> http_request_new(HttpMethod method, std::string url, HttpHeaderList headers,
                                      Bytes body);

// A response: header names lower-cased, each name once (see http_header_block_parse).
struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaderList headers;
  Bytes body;
};

// What a transport reports instead of a response: the failure mapping's
// transport error kinds (failure, timeout, too_large).
using TransportFaultKind = TransportErrorKind;

struct TransportFault {
  TransportFaultKind kind = TransportFaultKind::failure;
  std::uint16_t status = 0;  // only for too_large; 0 when unknown
  friend bool operator==(const TransportFault&, const TransportFault&) = default;
};

using TransportResult = std::variant<HttpResponse, TransportFault>;

// The host interface through which every request leaves the library. May be
// called from any thread; one call is one exchange.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual TransportResult send(const HttpRequest& request) = 0;
};

}  // namespace mivo
