// Fuzzes the decision reader with its checks: whatever is read and passes the
// checks is written back and read again to an equal decision, and the written
// form never holds null.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mivo/core/referral/attribution_decision.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const mivo::Checked<mivo::AttributionDecision> decision = mivo::json_decode_attribution_decision(body);
  if (!decision || !mivo::validate_attribution_decision(*decision)) return 0;
  std::string out;
  mivo::attribution_decision_write_json(*decision, out);
  const mivo::Checked<mivo::AttributionDecision> back = mivo::json_decode_attribution_decision(out);
  if (!back || !mivo::attribution_decision_equal(*back, *decision)) std::abort();
  if (!mivo::validate_attribution_decision(*back)) std::abort();
  std::string again;
  mivo::attribution_decision_write_json(*back, again);
  if (again != out) std::abort();
  return 0;
}
