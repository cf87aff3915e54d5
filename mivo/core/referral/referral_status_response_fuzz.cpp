// Fuzzes the reading of the referral status answer with its checks: whatever is
// accepted is written back, read again and found equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "mivo/core/referral/referral_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mivo::HttpResponse response;
  response.status = 200;
  response.body.assign(data, data + size);
  const auto parsed = mivo::parse_referral_status_response(response);
  const auto* status = std::get_if<mivo::ReferralStatus>(&parsed);
  if (status == nullptr) return 0;
  std::string out;
  if (!mivo::write_referral_status(*status, out)) std::abort();
  mivo::HttpResponse again;
  again.status = 200;
  again.body.assign(out.begin(), out.end());
  const auto back = mivo::parse_referral_status_response(again);
  const auto* read = std::get_if<mivo::ReferralStatus>(&back);
  if (read == nullptr || !mivo::referral_status_equal(*read, *status)) std::abort();
  return 0;
}
