// Keys and certificates for tests, made with OpenSSL the way the enrolment
// helpers make them: P-256 keys in SEC1 DER, their public keys as
// SubjectPublicKeyInfo DER, and self-signed certificates with serial 0 and
// empty names. Also RSA, for a server with the wrong kind of key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvale::testing {

using Bytes = std::vector<std::uint8_t>;

struct TestKey {
  Bytes private_der;  // SEC1 for EC, PKCS#1 for RSA
  Bytes public_der;   // SubjectPublicKeyInfo
};

TestKey MakeEcKey();
TestKey MakeRsaKey();
// A self-signed certificate of `key`, valid from now for 24 hours.
Bytes MakeCertificate(const TestKey& key, long serial = 0, bool empty_names = true);
// `der` as one PEM block under `label` ("PUBLIC KEY").
std::string Pem(const char* label, const Bytes& der);

}  // namespace norvale::testing
