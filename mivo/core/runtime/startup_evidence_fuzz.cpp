// Fuzzes the start-up evidence check: any bytes either give a fixed failure or
// evidence whose staged texts are the ones the document held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mivo/core/runtime/startup_evidence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mivo::Checked<mivo::StartupEvidence> evidence = mivo::parse_startup_evidence(text);
  if (!evidence) {
    if (evidence.failure().text().empty()) std::abort();
    return 0;
  }
  const mivo::StartupReferralEvidence& staged = evidence->referral;
  if (staged.referral_code && (staged.referral_code->empty() || staged.referral_code->size() > 64)) std::abort();
  if (staged.installer_handoff && !mivo::installer_token_form_valid(staged.installer_handoff->token)) std::abort();
  return 0;
}
