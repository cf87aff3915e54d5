// HTTP/3 request and response heads as field lists: building the extended
// CONNECT request and checking what arrives. Standalone QPACK checks nothing,
// so the field rules of RFC 9114 §4.2-4.3 (lower-case names, pseudo-fields
// first, only known ones, :protocol only with CONNECT) are enforced here.
#pragma once

#include <string>

#include "base/result.h"
#include "orvik/internal/http3/qpack.h"

namespace norvale::orvik::http3 {

struct Request {
  std::string method;
  std::string protocol;  // :protocol of an extended CONNECT; empty otherwise
  std::string scheme;
  std::string authority;
  std::string path;
  HeaderList headers;  // regular fields, lower-case names
};

struct Response {
  int status = 0;
  HeaderList headers;
};

// The text of a status line: "200 OK", "403 Forbidden", "599" for unknown codes.
std::string StatusText(int status);

HeaderList RequestFields(const Request& request);
HeaderList ResponseFields(const Response& response);

// Both fail with H3_MESSAGE_ERROR on a malformed head.
Result<Request> ParseRequestFields(const HeaderList& fields);
Result<Response> ParseResponseFields(const HeaderList& fields);

}  // namespace norvale::orvik::http3
