// See api_error.h.
#include "orvik/models/api_error.h"

namespace norvale::orvik::models {

void DescribeJson(json::Members& m, ErrorInfo& e) {
  m.Field("code", e.code);
  m.Field("message", e.message);
}

void DescribeJson(json::Members& m, APIError& e) {
  m.Field("result", e.result);
  m.Field("success", e.success);
  m.Field("errors", e.errors);
  m.Field("messages", e.messages);
}

std::string ErrorsAsString(const APIError& e, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < e.errors.size(); ++i) {
    // The separator depends on position, not on the text so far, so an empty message keeps its
    // place: "" and "b" joined with "; " give "; b".
    if (i > 0) out += separator;
    out += e.errors[i].message;
  }
  return out;
}

}  // namespace norvale::orvik::models
