// See enroll_key.h.
#include "orvik/api/enroll_key.h"

#include "orvik/api/base64.h"
#include "orvik/models/requests.h"

namespace norvale::orvik::api {

EnrollKeyResult EnrollKeyWithClient(const Context& ctx, const network::Client& client,
                                    const models::AccountData& registration,
                                    std::span<const std::uint8_t> public_key_pkix, std::string_view device_name,
                                    const ApiSettings& api) {
  EnrollKeyResult out;
  models::DeviceUpdate body{.key = EncodeBase64(public_key_pkix), .name = std::string(device_name)};
  std::string path(kDevicePathPrefix);
  path += EscapePathSegment(registration.id);
  auto request = NewApiRequest("PATCH", api.origin, path, json::Write(body));
  if (request.ok()) {
    if (Error err = SetBearerToken(*request, registration.token)) request = err;
  }
  if (!request.ok()) {
    out.error = Errorf("failed to create request: {}", request.error());
    return out;
  }
  // A refusal's body carries the API's errors, so every answer's body is read.
  request->read_failure_body = true;

  std::string answer;
  network::Response resp = client.Do(ctx, *request, kResponseLimit, [&answer](std::string_view chunk) -> Error {
    answer.append(chunk);
    return {};
  });
  if (resp.status == 0) {
    out.error = Errorf("failed to send request: {}", resp.error);
    return out;
  }
  if (resp.error && !Is(resp.error, network::ErrUpstreamStatus)) {
    out.error = Errorf("failed to read response body: {}", resp.error);
    return out;
  }

  if (resp.status == 200) {
    models::AccountData updated = registration;
    if (Error err = json::Read(answer, updated, {.max_bytes = kResponseLimit})) {
      out.error = Errorf("failed to decode response: {}", err);
      return out;
    }
    out.account = std::move(updated);
    return out;
  }

  models::APIError refusal;
  if (Error err = json::Read(answer, refusal, {.max_bytes = kResponseLimit})) {
    out.error = Errorf("failed to parse error response: {}", err);
    return out;
  }
  out.api_error = std::move(refusal);
  out.error = Errorf("failed to update: {}", resp.status_text);
  return out;
}

}  // namespace norvale::orvik::api
