// The local TPM test form that stands in for a TPM attestation when the
// development overrides name a LocalTestTpm variant: the statement hash the
// round would have attested, bound into a printable text with the variant.
#pragma once

#include <string>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/wire/enumerations.h"

namespace mivo {

inline constexpr std::string_view kLocalTestFormPrefix = "local-test-tpm-attestation-v1.";
inline constexpr Failure kLocalTestFormInvalid{"local TPM test form is invalid"};

// "trusted", "virtual", "not_resident" or "ek_missing".
std::string_view local_test_tpm_suffix(LocalTestTpm variant);

// The attestation a local test sends: status "local_test" and the form; it
// carries no activation secret, certify data, key public part or certificates.
struct LocalTestAttestation {
  static constexpr std::string_view status = "local_test";
  std::string local_test;
  friend bool operator==(const LocalTestAttestation&, const LocalTestAttestation&) = default;
};

// prefix + base64url(statement hash) + "." + suffix (81 to 86 characters); a
// form that is not 1 to 512 bytes of 0x20..0x7E without '"' and '\' fails.
Checked<LocalTestAttestation> local_test_attestation(LocalTestTpm variant, const Sha256Digest& statement_hash);
// The check of step two, on any form.
bool local_test_form_valid(std::string_view form);

}  // namespace mivo
