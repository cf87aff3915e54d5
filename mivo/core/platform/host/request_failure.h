// The one failure record of an exchange with the back end: a lower-case failure
// code, the HTTP status it concerns (0 when none) and whether the work may be
// retried later. Every failed request of the library ends as one of these.
#pragma once

#include <cstdint>
#include <string>

namespace mivo {

struct RequestFailure {
  std::string code;
  std::uint16_t status = 0;
  bool retryable = false;
  friend bool operator==(const RequestFailure&, const RequestFailure&) = default;
};

// The statuses after which a request may be tried again: 408, 425, 429, 500..599.
constexpr bool http_status_is_retryable(std::uint16_t status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace mivo
