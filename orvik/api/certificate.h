// The client certificate of a MASQUE session. The service identifies the
// device by the enrolled key alone, so the certificate carries nothing else:
// serial 0, empty subject and issuer, valid from now for 24 hours, signed with
// the device's own key.
#pragma once

#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "orvik/api/ec_key.h"

namespace norvale::orvik::api {

// How long a session's client certificate is valid.
inline constexpr Duration kCertificateValidity = std::chrono::hours(24);

// A chain of one DER certificate holding `public_key`, signed with
// `private_key` (ECDSA with SHA-256 for P-256; SHA-384 and SHA-512 for the
// larger curves), valid from the clock's now.
Result<std::vector<Bytes>> GenerateCert(const EcPrivateKey& private_key, const EcPublicKey& public_key,
                                        const Clock& clock = SystemClock());

}  // namespace norvale::orvik::api
