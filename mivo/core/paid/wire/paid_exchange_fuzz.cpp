// Fuzzes the three answer readers of the paid-evidence exchange on any bytes:
// none crashes, an accepted challenge names at most two distinct providers and
// carries a 43-character nonce, and an accepted list holds at most 16 entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mivo/core/paid/wire/paid_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto challenge = mivo::paid_challenge_read(body)) {
    const auto& providers = challenge->providers;
    if (providers.size() > 2 || challenge->nonce.size() != 43) std::abort();
    if (providers.size() == 2 && providers[0].provider == providers[1].provider) std::abort();
  }
  if (const auto list = mivo::pending_conversions_read(body)) {
    if (list->size() > 16) std::abort();
  }
  if (const auto receipt = mivo::paid_evidence_receipt_read(body)) {
    if (!mivo::is_paid_identifier(receipt->evidence_id, "pev_")) std::abort();
  }
  return 0;
}
