#include "mivo/core/paid/canonical/local_test_tpm.h"

#include <algorithm>

#include "mivo/core/text/base64.h"

namespace mivo {

std::string_view local_test_tpm_suffix(LocalTestTpm variant) {
  switch (variant) {
    case LocalTestTpm::local_test_trusted: return "trusted";
    case LocalTestTpm::local_test_virtual: return "virtual";
    case LocalTestTpm::local_test_not_resident: return "not_resident";
    case LocalTestTpm::local_test_ek_missing: return "ek_missing";
  }
  // Reached for a value outside the enumeration, such as 9 cast to it; local_test_attestation
  // reads the empty suffix as failure.
  return {};
}

bool local_test_form_valid(std::string_view form) {
  if (form.empty() || form.size() > 512) return false;
  return std::all_of(form.begin(), form.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7E && c != '"' && c != '\\';
  });
}

Checked<LocalTestAttestation> local_test_attestation(LocalTestTpm variant, const Sha256Digest& statement_hash) {
  const std::string_view suffix = local_test_tpm_suffix(variant);
  if (suffix.empty()) return kLocalTestFormInvalid;
  std::string form(kLocalTestFormPrefix);
  // The lengths add up as 30 + 43 + 1 + 7 to 12, hence 81 to 86.
  form += base64url_encode(statement_hash);
  form.push_back('.');
  form += suffix;
  if (!local_test_form_valid(form)) return kLocalTestFormInvalid;
  return LocalTestAttestation{.local_test = std::move(form)};
}

}  // namespace mivo
