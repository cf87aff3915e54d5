/*
 * Makes a request by moving its four parts in, provided the body is within the limit; the URL and
 * headers are not examined here.
 */
#include "mivo/core/platform/host/http_types.h"

namespace mivo {

Checked<HttpRequest> http_request_new(HttpMethod method, std::string url, HttpHeaderList headers, Bytes body) {
  if (body.size() > kHttpBodyLimit) return Failure{"request body exceeds 1 MiB"};
  return HttpRequest(method, std::move(url), std::move(headers), std::move(body));
}

}  // namespace mivo
