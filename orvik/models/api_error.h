// The body of a refused request to the registration API: whether it succeeded,
// and the API's own errors and messages, which an enrolment failure carries
// back to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace norvale::orvik::models {

struct ErrorInfo {
  std::int64_t code = 0;
  std::string message;
};
void DescribeJson(json::Members& m, ErrorInfo& e);

struct APIError {
  json::Value result;  // any JSON value
  bool success = false;
  std::vector<ErrorInfo> errors;
  std::vector<std::string> messages;
};
void DescribeJson(json::Members& m, APIError& e);

// The `message` of every entry of `errors`, in order, with `separator`
// between them; "" when there are none.
std::string ErrorsAsString(const APIError& e, std::string_view separator);

}  // namespace norvale::orvik::models
