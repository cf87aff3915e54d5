// The credentials record: how documents are decoded into the process-wide
// record, and what its key and endpoint readers accept and refuse.
#include "orvik/config/credentials.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "orvik/api/base64.h"

namespace norvale::orvik::config {
namespace {

using api::Bytes;

// Wraps `der` in a PEM block under any label, so that a test can pair a label with bytes that do
// not match it.
std::string Pem(const std::string& label, const Bytes& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, label.c_str(), "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data only points into the BIO's own buffer, so the text is copied out before
  // BIO_free.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// A well-formed PKIX public key that is not ECDSA, for the cases where parsing succeeds but the
// key type is wrong. i2d_PUBKEY allocates the buffer because `der` starts null, hence the
// OPENSSL_free.
Bytes RsaPkix() {
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(rsa, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(rsa);
  return out;
}

// The record is process-wide and loads merge into it, so it is emptied on both sides of each test;
// otherwise one test's values would show up in the next.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetConfigForTesting(); }
  void TearDown() override { ResetConfigForTesting(); }
};

// Compares the whole text, which pins the member order and shows that empty members are written
// too.
TEST_F(CredentialsTest, WrittenWithEveryMemberInOrder) {
  EXPECT_EQ(json::Write(Config{.private_key = "k", .ipv4 = "172.16.0.2"}),
            R"({"private_key":"k","endpoint_v4":"","endpoint_v6":"","endpoint_h2_v4":"","endpoint_h2_v6":"",)"
            R"("endpoint_pub_key":"","license":"","id":"","access_token":"","ipv4":"172.16.0.2","ipv6":""})");
}

// Each step builds on the record the one before left, so the order of the loads matters.
// LoadConfig's error is true on failure, so ASSERT_FALSE means that the load succeeded.
TEST_F(CredentialsTest, MissingMembersKeepThePreviousStartsValues) {
  ASSERT_FALSE(LoadConfig(R"({"private_key":"k1","endpoint_v4":"192.0.2.1","ipv4":"172.16.0.2","license":"L"})"));
  ASSERT_FALSE(LoadConfig("{}"));
  EXPECT_EQ(AppConfig().endpoint_v4, "192.0.2.1");

  // Names match without regard to case; unknown members are ignored.
  ASSERT_FALSE(LoadConfig(R"({"IPv4":"172.16.0.9","Endpoint_V4":"192.0.2.7","unknown":[1,{}]})"));
  Config now = AppConfig();
  EXPECT_EQ(now.ipv4, "172.16.0.9");
  EXPECT_EQ(now.endpoint_v4, "192.0.2.7");
  EXPECT_EQ(now.private_key, "k1");
  EXPECT_EQ(now.license, "L");

  // A document that fails changes nothing, and its error quotes none of it.
  Error err = LoadConfig(R"({"private_key":"secret-key-bytes","ipv4":5})");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, json::ErrWrongType));
  EXPECT_EQ(err.text().find("secret-key-bytes"), std::string::npos);
  EXPECT_EQ(AppConfig().private_key, "k1");
  EXPECT_EQ(AppConfig().ipv4, "172.16.0.9");

  // With the earlier values gone, "{}" has nothing to keep and gives an empty record. The two are
  // compared as JSON because Config defines no equality operator.
  ResetConfigForTesting();
  ASSERT_FALSE(LoadConfig("{}"));
  EXPECT_EQ(json::Write(AppConfig()), json::Write(Config{}));
}

TEST_F(CredentialsTest, PrivateKey) {
  auto pair = api::GenerateEcKeyPair();
  ASSERT_TRUE(pair.ok());
  Config good{.private_key = api::EncodeBase64(pair->private_key)};
  auto key = good.GetEcPrivateKey();
  ASSERT_TRUE(key.ok()) << key.error().text();
  // Only the private key went in, so matching PKIX bytes show that the public half derived from it
  // belongs to the same pair.
  EXPECT_EQ(*key->PublicKey().PkixDer(), pair->public_key);

  // Valid Base64 of well-formed DER that holds a public key: it passes decoding and must fail in
  // parsing.
  const std::string pkcs8_like = api::EncodeBase64(pair->public_key);
  // Empty text decodes to zero bytes, so it fails in parsing and not in decoding. In "secret!key"
  // the six letters take offsets 0 to 5, which puts the illegal '!' at 6.
  struct Case {
    const char* name;
    std::string value;
    std::string want_prefix;
  } cases[] = {
      {.name = "empty", .value = "", .want_prefix = "failed to parse private key: "},
      {.name = "not Base64", .value = "secret!key", .want_prefix = "failed to decode private key: illegal base64 data at input byte 6"},
      {.name = "Base64 of something else", .value = api::EncodeBase64(Bytes{'s', 'e', 'c', 'r', 'e', 't'}),
       .want_prefix = "failed to parse private key: "},
      {.name = "a public key", .value = pkcs8_like, .want_prefix = "failed to parse private key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Config{.private_key = c.value}.GetEcPrivateKey();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().text().starts_with(c.want_prefix)) << got.error().text();
    // An error must not quote the key text. The empty value is left out because find("") matches
    // at 0 in any string.
    if (!c.value.empty()) {
      EXPECT_EQ(got.error().text().find(c.value), std::string::npos);
    }
  }
}

TEST_F(CredentialsTest, EndpointPublicKey) {
  auto pair = api::GenerateEcKeyPair();
  ASSERT_TRUE(pair.ok());
  // The case with two blocks succeeds only if the first is taken and its CERTIFICATE label
  // ignored; picking the second would find the RSA key and fail.
  struct Case {
    const char* name;
    std::string pem;
    std::string want_error;   // whole text; empty for success
    std::string want_prefix;  // or its beginning
  } cases[] = {
      {.name = "PUBLIC KEY", .pem = Pem("PUBLIC KEY", pair->public_key)},
      {.name = "PKIX bytes under another label", .pem = Pem("EC PUBLIC KEY", pair->public_key)},
      {.name = "text before the block, a second block after",
       .pem = "endpoint key follows\n" + Pem("CERTIFICATE", pair->public_key) + Pem("PUBLIC KEY", RsaPkix())},
      {.name = "no PEM block", .pem = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE", .want_error = "failed to decode endpoint public key"},
      {.name = "empty", .pem = "", .want_error = "failed to decode endpoint public key"},
      {.name = "bytes that are not PKIX", .pem = Pem("PUBLIC KEY", pair->private_key),
       .want_prefix = "failed to parse public key: "},
      {.name = "an RSA key", .pem = Pem("PUBLIC KEY", RsaPkix()), .want_error = "failed to assert public key as ECDSA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Config{.endpoint_pub_key = c.pem}.GetEcEndpointPublicKey();
    // A case that names neither an error nor a prefix expects success.
    if (c.want_error.empty() && c.want_prefix.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got->PkixDer(), pair->public_key);
      continue;
    }
    ASSERT_FALSE(got.ok());
    if (!c.want_error.empty()) {
      EXPECT_EQ(got.error().text(), c.want_error);
    }
    if (!c.want_prefix.empty()) {
      EXPECT_TRUE(got.error().text().starts_with(c.want_prefix)) << got.error().text();
    }
  }
}

TEST_F(CredentialsTest, SelectEndpoint) {
  // Zero can stand for failure because AF_INET and AF_INET6 are both nonzero. The NUL case passes
  // its length, 9 characters plus the NUL plus 'x' = 11, since a plain literal would end at the
  // NUL.
  struct Case {
    const char* name;
    std::string v4;
    int want_family = 0;  // 0: failure
    std::string want_error;
  } cases[] = {
      {.name = "IPv4", .v4 = "192.0.2.1", .want_family = AF_INET},
      {.name = "IPv6 text is an address too", .v4 = "2001:db8::1", .want_family = AF_INET6},
      {.name = "empty", .v4 = "", .want_error = R"(invalid endpoint_v4 value "")"},
      {.name = "with its port", .v4 = "192.0.2.1:0", .want_error = R"(invalid endpoint_v4 value "192.0.2.1:0")"},
      {.name = "leading zero", .v4 = "192.0.2.01", .want_error = R"(invalid endpoint_v4 value "192.0.2.01")"},
      {.name = "a name", .v4 = "masque.test", .want_error = R"(invalid endpoint_v4 value "masque.test")"},
      {.name = "NUL inside", .v4 = std::string("192.0.2.1\0x", 11), .want_error = R"(invalid endpoint_v4 value "192.0.2.1\x00x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetConfigForTesting();
    // The value goes through JSON as it would in a real start, so the NUL has to survive being
    // written and read back.
    ASSERT_FALSE(LoadConfig(json::Write(Config{.endpoint_v4 = c.v4})));
    auto got = SelectEndpointFromConfig(443);
    if (!c.want_family) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Fatal on a mismatch, because the casts below read the storage according to this family.
    ASSERT_EQ(got->ss_family, c.want_family);
    char text[INET6_ADDRSTRLEN] = {};
    if (c.want_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&*got);
      EXPECT_EQ(ntohs(sin->sin_port), 443);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&*got);
      EXPECT_EQ(ntohs(sin6->sin6_port), 443);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
    }
    // Turning the address back into text gives the input only because the cases use the form
    // inet_ntop writes, such as "2001:db8::1".
    EXPECT_EQ(text, c.v4);
  }
}

}  // namespace
}  // namespace norvale::orvik::config
