// The two raw TPM 2.0 commands the TPM evidence sends through the platform
// key, and the checks on their responses. Written by hand because their byte
// layouts are fixed here (TPM 2.0 marshalling, big-endian); the parsers are
// pure functions that check every sized field against the response length, in
// 64-bit arithmetic, before reading it, and never read past the response.
#pragma once

#include <cstdint>
#include <optional>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/host/host_platform.h"

namespace mivo {

inline constexpr std::size_t kTpmLargestResponse = 4096;
inline constexpr std::size_t kTpmLargestPart = 1024;

// TPM2_ReadPublic of `handle`: 14 bytes.
Bytes tpm_read_public_command(std::uint32_t handle);

// TPM2_Certify of `key` by `ak` over the statement hash, with one password
// session per handle (the reference's bytes are its authorization value) and
// the AK's own scheme. None when an authorization value is longer than a TPM
// digest can be (64 bytes).
std::optional<Bytes> tpm_certify_command(const TpmKeyReference& key, const TpmKeyReference& ak,
                                         const Sha256Digest& statement_hash);

// The publicArea of a ReadPublic response (1 to 1,024 bytes), or the code of
// the failure: the TPM's response code when it is not 0, else 0 for anything
// malformed.
Checked<Bytes, std::uint32_t> tpm_read_public_response(ByteView response);

struct TpmCertifyParts {
  Bytes certify_info;  // the TPMS_ATTEST without its size
  Bytes signature;     // the rest of the parameters
  friend bool operator==(const TpmCertifyParts&, const TpmCertifyParts&) = default;
};

// The parts of a Certify response (each 1 to 1,024 bytes), or the code of the
// failure as above. The session area after the parameters is never read.
Checked<TpmCertifyParts, std::uint32_t> tpm_certify_response(ByteView response);

}  // namespace mivo
