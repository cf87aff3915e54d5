// Registers a new device with the WARP registration API. The answer's `id`
// and `token` are what the key enrolment then needs; nothing is stored here.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/network/http/client.h"
#include "orvik/api/api_settings.h"
#include "orvik/models/account_data.h"

namespace norvale::orvik::api {

// POSTs a Registration to "/v0a4471/reg" and reads the first JSON value of a
// 200 answer (anything after it is ignored; the whole answer is bounded by
// kResponseLimit). Failures: "failed to generate wg key: %v", "failed to
// generate serial: %v", "failed to create request: %v", "failed to send
// request: %v", "failed to register: <status text>" (the body of such an
// answer is not read), "failed to decode response: %v".
Result<models::AccountData> RegisterWithClient(const Context& ctx, const network::Client& client,
                                               std::string_view model, std::string_view locale,
                                               const ApiSettings& api = {});

}  // namespace norvale::orvik::api
