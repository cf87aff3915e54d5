// The endpoint key pin on its own: a match verifies, anything else fails, and
// a handshake in which nothing was compared is not verified.
#include "orvik/internal/quic/tls_config.h"

#include <gtest/gtest.h>

#include "testing/masque/test_pki.h"

namespace norvale::orvik::quic {
namespace {

TEST(EndpointKeyPinTest, OnlyAMatchingKeyVerifies) {
  testing::TestKey pinned = testing::MakeEcKey();
  // The pin is read from a bare public key, while the cases present certificates, so a match also
  // shows that both parsers give the same curve and coordinates.
  auto key = EcPublicKeyFromSpki(pinned.public_der);
  ASSERT_TRUE(key.ok()) << key.error().text();
  testing::TestKey other = testing::MakeEcKey();
  testing::TestKey rsa = testing::MakeRsaKey();
  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    const Error* check;     // null: Check passes
    // Kept apart from check because an empty chain passes Check and still leaves the pin
    // unverified.
    bool verified;
  } cases[] = {
      {.name = "no certificate", .chain = {}, .check = nullptr, .verified = false},
      {.name = "pinned key", .chain = {testing::MakeCertificate(pinned)}, .check = nullptr, .verified = true},
      {.name = "pinned key, named, with a chain behind",
       .chain = {testing::MakeCertificate(pinned, 5, false), testing::MakeCertificate(other)},
       .check = nullptr,
       .verified = true},
      {.name = "other key", .chain = {testing::MakeCertificate(other)}, .check = &ErrEndpointKeyMismatch, .verified = false},
      {.name = "RSA key", .chain = {testing::MakeCertificate(rsa)}, .check = &ErrUnsupportedAlgorithm, .verified = false},
      {.name = "pinned key second", .chain = {testing::MakeCertificate(other), testing::MakeCertificate(pinned)},
       .check = &ErrEndpointKeyMismatch, .verified = false},
  };
  for (const Case& c : cases) {
    // A new pin for each case: once a match has set it verified, nothing sets it back, and the
    // next case would inherit the result.
    EndpointKeyPin pin(*key);
    Error err = pin.Check(c.chain);
    if (c.check) {
      EXPECT_TRUE(Is(err, *c.check)) << c.name << ": " << err.text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    }
    // RequireVerified returns an error, which tests true when set, so its negation is what means
    // verified.
    EXPECT_EQ(!pin.RequireVerified(), c.verified) << c.name;
  }
  EndpointKeyPin pin(*key);
  // These bytes do not parse as a certificate. Check must report that, and the failed parse must
  // leave the pin unverified.
  EXPECT_TRUE(pin.Check(std::vector<Bytes>{Bytes{0x30, 0x03, 0x02, 0x01, 0x00}}));
  EXPECT_TRUE(Is(pin.RequireVerified(), ErrEndpointNotVerified));
}

TEST(PrepareTlsConfigTest, BuildsTheSessionConfiguration) {
  testing::TestKey client = testing::MakeEcKey();
  testing::TestKey endpoint = testing::MakeEcKey();
  Bytes cert = testing::MakeCertificate(client);
  auto tls = PrepareTlsConfig(client.private_der, endpoint.public_der, {cert}, "masque.test");
  ASSERT_TRUE(tls.ok()) << tls.error().text();
  EXPECT_EQ(tls->alpn, (std::vector<std::string>{"h3"}));
  EXPECT_EQ(tls->server_name, "masque.test");
  EXPECT_EQ(tls->certificate_chain, std::vector<Bytes>{cert});
  ASSERT_TRUE(tls->new_verifier);
  auto verifier = tls->new_verifier();
  // The certificate is made from the endpoint's key, not the client's, so this passes only if the
  // configuration pinned the right one of the two.
  EXPECT_FALSE(verifier->Check(std::vector<Bytes>{testing::MakeCertificate(endpoint)}));
  EXPECT_FALSE(verifier->RequireVerified());
  // Each connection starts unverified.
  EXPECT_TRUE(tls->new_verifier()->RequireVerified());

  // An RSA endpoint key is refused while the configuration is built, before there is any
  // connection. Is still has to find the cause behind the "endpoint public key" prefix that
  // PrepareTlsConfig adds.
  auto rsa = PrepareTlsConfig(client.private_der, testing::MakeRsaKey().public_der, {cert}, "masque.test");
  EXPECT_TRUE(Is(rsa.error(), ErrUnsupportedAlgorithm));
}

}  // namespace
}  // namespace norvale::orvik::quic
