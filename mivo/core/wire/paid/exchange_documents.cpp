/*
 * Turns a TPM failure into short text by joining a stage word to the code in fixed-width hex.
 */
#include "mivo/core/wire/paid/exchange_documents.h"

#include <array>

namespace mivo {

std::string display_tpm_stage(const TpmFailure& failure) {
  // Indexed by the stage's number, so the order must match TpmStage.
  static constexpr std::array<std::string_view, 11> kWords{
      "presence",  "privilege", "residency",   "ek_public", "ak_lookup",  "ak_create",
      "activate",  "open_keys", "read_public", "certify",   "attestation"};
  const auto index = static_cast<std::size_t>(failure.stage);
  // A number past the table reads as "attestation".
  std::string out(index < kWords.size() ? kWords[index] : std::string_view("attestation"));
  out += ":0x";
  static constexpr char kDigits[] = "0123456789abcdef";
  // Highest digit first, keeping leading zeros.
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(failure.code >> shift) & 0xF]);
  return out;
}

}  // namespace mivo
