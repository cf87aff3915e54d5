// Enrols the device's P-256 public key for the MASQUE tunnel type on a
// registration made by RegisterWithClient, authorised by the registration's
// bearer token. The API's answer is the updated device record, with the
// MASQUE endpoint among its peers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/network/http/client.h"
#include "orvik/api/api_settings.h"
#include "orvik/models/account_data.h"
#include "orvik/models/api_error.h"

namespace norvale::orvik::api {

struct EnrollKeyResult {
  // The API's own explanation of a refusal (any status but 200 whose body
  // parsed), else none.
  std::optional<models::APIError> api_error;
  // On success: the answer read over a copy of the registration, so members
  // the answer lacks keep their registration values.
  models::AccountData account;
  Error error;
};

// PATCHes a DeviceUpdate to "/v0a4471/reg/" + the registration's id (escaped
// as one path segment) with "Authorization: Bearer " + its token. A 200
// answer must be exactly one JSON value. Failures: "failed to create request:
// %v", "failed to send request: %v", "failed to read response body: %v",
// "failed to decode response: %v", "failed to parse error response: %v"
// (without an APIError), "failed to update: <status text>" (with one). Every
// answer is bounded by kResponseLimit.
EnrollKeyResult EnrollKeyWithClient(const Context& ctx, const network::Client& client,
                                    const models::AccountData& registration,
                                    std::span<const std::uint8_t> public_key_pkix, std::string_view device_name,
                                    const ApiSettings& api = {});

}  // namespace norvale::orvik::api
