// Fuzzes the check of the answer to a personal-link request: the input holds a
// status selector, the Cache-Control and Referrer-Policy values and one or more
// Location values separated by newlines. A token is only ever handed out for a
// 302 and is always 43 base64url characters taken from the Location.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "mivo/core/referral/referral_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::uint16_t kStatuses[] = {200, 302, 301, 404};
  mivo::HttpResponse response;
  response.status = kStatuses[data[0] % 4];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  static constexpr std::string_view kNames[] = {"cache-control", "referrer-policy"};
  std::size_t field = 0;
  std::string locations;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view value = rest.substr(0, nl);
    if (field < 2) {
      response.headers.push_back({std::string(kNames[field]), std::string(value)});
    } else {
      response.headers.push_back({"location", std::string(value)});
      locations += value;
    }
    ++field;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const auto got = mivo::link_read_redirect_response(response);
  if (const auto* failure = std::get_if<mivo::RequestFailure>(&got)) {
    if (failure->code != "invalid_response" || failure->status != response.status || failure->retryable) std::abort();
    return 0;
  }
  const auto& outcome = std::get<mivo::LinkRedirectOutcome>(got);
  if (response.status != 200 && response.status != 302) std::abort();
  if (std::holds_alternative<mivo::LinkNoToken>(outcome) != (response.status == 200)) std::abort();
  if (const auto* token = std::get_if<mivo::LinkToken>(&outcome)) {
    if (!mivo::installer_token_validate(token->token) || locations.find(token->token) == std::string::npos) std::abort();
  }
  return 0;
}
