// The pipe's envelope: one request object in, one response object out. The
// request is read leniently (unknown members ignored, null members absent, a
// member of the wrong type fails); the response is written in the fixed member
// order version, id, result or error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace norvale::service::pipe {

// The error member of a response (named so as not to hide the system's Error).
struct ResponseError {
  std::string code;
  std::string message;
};

struct Request {
  std::int64_t version = 0;
  std::string id;
  std::string method;
  json::RawJson params;  // empty when absent or null
};

struct Response {
  std::int64_t version = 1;
  std::string id;
  json::RawJson result;  // empty for none
  std::optional<ResponseError> error;
};

void DescribeJson(json::Members& m, ResponseError& e);
void DescribeJson(json::Members& m, Request& r);
void DescribeJson(json::Members& m, Response& r);

Response ErrorResponse(std::string id, std::string_view code, std::string_view message);

// The compact JSON of a response; fails only when encoding itself fails.
Result<std::string> EncodeResponse(const Response& r);

}  // namespace norvale::service::pipe
