// See register.h.
#include "orvik/api/register.h"

#include "orvik/api/cf_time.h"
#include "orvik/api/random_identity.h"
#include "orvik/models/requests.h"

namespace norvale::orvik::api {

Result<models::AccountData> RegisterWithClient(const Context& ctx, const network::Client& client,
                                               std::string_view model, std::string_view locale,
                                               const ApiSettings& api) {
  auto key = GenerateRandomWgPubkey();
  if (!key.ok()) return Errorf("failed to generate wg key: {}", key.error());
  auto serial = GenerateRandomAndroidSerial();
  if (!serial.ok()) return Errorf("failed to generate serial: {}", serial.error());

  models::Registration body{
      .key = std::move(*key),
      .tos = TimeAsCfString(api.clock->Now(), *api.clock),
      .model = std::string(model),
      .serial_number = std::move(*serial),
      .locale = std::string(locale),
  };
  auto request = NewApiRequest("POST", api.origin, kRegisterPath, json::Write(body));
  if (!request.ok()) return Errorf("failed to create request: {}", request.error());

  std::string answer;
  network::Response resp = client.Do(ctx, *request, kResponseLimit, [&answer](std::string_view chunk) -> Error {
    answer.append(chunk);
    return {};
  });
  if (resp.status == 0) return Errorf("failed to send request: {}", resp.error);
  if (resp.status != 200) return Errorf("failed to register: {}", resp.status_text);
  // A stream decoder would have met a body that failed mid-way (or ran past
  // the limit) while reading it, so such a body fails the decoding.
  if (resp.error) return Errorf("failed to decode response: {}", resp.error);

  models::AccountData data;
  if (Error err = json::Read(answer, data, {.max_bytes = kResponseLimit, .first_value_only = true})) {
    return Errorf("failed to decode response: {}", err);
  }
  return data;
}

}  // namespace norvale::orvik::api
