// The host's HostCrypto over OpenSSL 3 (SHA-256, the P-256 point check, ES256
// verification and kernel random bytes) for the core's tests and tools.
#pragma once

#include "mivo/windows/openssl_crypto.h"

namespace mivo::testing {

class OpenSslHostCrypto : public windows::OpensslHostCrypto {};

}  // namespace mivo::testing
