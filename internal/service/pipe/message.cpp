/*
 * Maps the pipe's envelope types to their JSON members and builds and encodes replies.
 * ErrorResponse leaves result empty and version at its default of 1, so omitting empty members
 * sends error alone. EncodeResponse then writes the text through the Response mapping, which nests
 * the error's.
 */
#include "internal/service/pipe/message.h"

#include <exception>

namespace norvale::service::pipe {

void DescribeJson(json::Members& m, ResponseError& e) {
  m.Field("code", e.code);
  m.Field("message", e.message);
}

void DescribeJson(json::Members& m, Request& r) {
  m.Field("version", r.version);
  m.Field("id", r.id);
  m.Field("method", r.method);
  m.Field("params", r.params);
}

void DescribeJson(json::Members& m, Response& r) {
  m.Field("version", r.version);
  m.Field("id", r.id);
  m.Field("result", r.result, json::kOmitEmpty);
  m.Field("error", r.error, json::kOmitEmpty);
}

Response ErrorResponse(std::string id, std::string_view code, std::string_view message) {
  return Response{.id = std::move(id),
                  .error = ResponseError{.code = std::string(code), .message = std::string(message)}};
}

Result<std::string> EncodeResponse(const Response& r) {
  try {
    return json::Write(r);
  } catch (const std::exception&) {
    // A throw from the writer ends here as an Error, and its own text is dropped.
    return Error::New("encode pipe response");
  }
}

}  // namespace norvale::service::pipe
