// Keys, the session's client certificate and Base64: what OpenSSL must produce
// for the enrolment and the session, and what the readers refuse.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "orvik/api/base64.h"
#include "orvik/api/certificate.h"
#include "orvik/api/ec_key.h"

namespace norvale::orvik::api {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesStandardPadded) {
  EXPECT_EQ(EncodeBase64(B("")), "");
  EXPECT_EQ(EncodeBase64(B("f")), "Zg==");
  EXPECT_EQ(EncodeBase64(B("fo")), "Zm8=");
  EXPECT_EQ(EncodeBase64(B("foo")), "Zm9v");
  EXPECT_EQ(EncodeBase64(Bytes{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(EncodeBase64(Bytes(32, 0)).size(), 44u);
}

TEST(Base64, DecodesStrictly) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;       // decoded, when it succeeds
    std::string want_error;  // else the whole text
  } cases[] = {
      {.name = "empty", .input = "", .want = ""},
      {.name = "two pad", .input = "Zg==", .want = "f"},
      {.name = "one pad", .input = "Zm8=", .want = "fo"},
      {.name = "none", .input = "Zm9vYmFy", .want = "foobar"},
      {.name = "line breaks skipped", .input = "Zm9v\r\nYmFy\n", .want = "foobar"},
      {.name = "url alphabet", .input = "-_8=", .want_error = "illegal base64 data at input byte 0"},
      {.name = "missing padding", .input = "Zg", .want_error = "illegal base64 data at input byte 2"},
      {.name = "space", .input = "Zm9v YmFy", .want_error = "illegal base64 data at input byte 4"},
      {.name = "padding inside", .input = "Zg==Zm8=", .want_error = "illegal base64 data at input byte 2"},
      {.name = "pad then data", .input = "Zm=v", .want_error = "illegal base64 data at input byte 2"},
      {.name = "three pads", .input = "Z===", .want_error = "illegal base64 data at input byte 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBase64(c.input);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(std::string(got->begin(), got->end()), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_error);
    }
  }
}

bool SignAndVerify(EVP_PKEY* signer, EVP_PKEY* verifier) {
  const unsigned char msg[] = "enrolled";
  unsigned char sig[256];
  size_t sig_len = sizeof(sig);
  EVP_MD_CTX* s = EVP_MD_CTX_new();
  bool ok = EVP_DigestSignInit(s, nullptr, EVP_sha256(), nullptr, signer) == 1 &&
            EVP_DigestSign(s, sig, &sig_len, msg, sizeof(msg)) == 1;
  EVP_MD_CTX_free(s);
  if (!ok) return false;
  EVP_MD_CTX* v = EVP_MD_CTX_new();
  ok = EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, verifier) == 1 &&
       EVP_DigestVerify(v, sig, sig_len, msg, sizeof(msg)) == 1;
  EVP_MD_CTX_free(v);
  return ok;
}

std::string GroupName(EVP_PKEY* key) {
  char name[64] = {};
  size_t len = 0;
  EVP_PKEY_get_group_name(key, name, sizeof(name), &len);
  return name;
}

TEST(EcKey, GeneratedPairIsP256InSec1AndPkix) {
  auto pair = GenerateEcKeyPair();
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  // SEC1 starts with SEQUENCE { INTEGER 1, ... }; PKCS#8 would have version 0.
  ASSERT_GT(pair->private_key.size(), 8u);
  EXPECT_EQ(pair->private_key[0], 0x30);
  EXPECT_EQ(pair->private_key[2], 0x02);
  EXPECT_EQ(pair->private_key[4], 0x01);

  auto priv = EcPrivateKey::FromSec1Der(pair->private_key);
  ASSERT_TRUE(priv.ok()) << priv.error().text();
  auto pub = EcPublicKey::FromPkixDer(pair->public_key);
  ASSERT_TRUE(pub.ok()) << pub.error().text();
  EXPECT_EQ(GroupName(pub->pkey()), "prime256v1");
  EXPECT_TRUE(priv->PublicKey().Equals(*pub));
  EXPECT_EQ(*priv->PublicKey().PkixDer(), pair->public_key);
  EXPECT_EQ(*priv->Sec1Der(), pair->private_key);
  EXPECT_TRUE(SignAndVerify(priv->pkey(), pub->pkey()));

  auto other = GenerateEcKeyPair();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->private_key, pair->private_key);
  EXPECT_FALSE(EcPublicKey::FromPkixDer(other->public_key)->Equals(*pub));
}

TEST(EcKey, ReadersRefuseOtherShapes) {
  auto pair = GenerateEcKeyPair();
  ASSERT_TRUE(pair.ok());
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  ASSERT_NE(rsa, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(rsa, &der);
  Bytes rsa_pkix(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(rsa);

  auto rsa_key = EcPublicKey::FromPkixDer(rsa_pkix);
  ASSERT_FALSE(rsa_key.ok());
  EXPECT_TRUE(Is(rsa_key.error(), ErrNotEcdsa));

  for (const Bytes& bad : {Bytes{}, B("not DER at all"), pair->private_key}) {
    auto got = EcPublicKey::FromPkixDer(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(Is(got.error(), ErrNotEcdsa));
  }
  for (const Bytes& bad : {Bytes{}, B("not DER at all"), pair->public_key}) {
    EXPECT_FALSE(EcPrivateKey::FromSec1Der(bad).ok());
  }
}

TEST(Certificate, SerialZeroEmptyNamesOneDayFromNow) {
  auto pair = GenerateEcKeyPair();
  ASSERT_TRUE(pair.ok());
  auto priv = EcPrivateKey::FromSec1Der(pair->private_key);
  ASSERT_TRUE(priv.ok());
  FakeClock clock(WallTime(std::chrono::seconds(1772719387)));  // 2026-03-05T14:03:07Z

  auto chain = GenerateCert(*priv, priv->PublicKey(), clock);
  ASSERT_TRUE(chain.ok()) << chain.error().text();
  ASSERT_EQ(chain->size(), 1u);
  const Bytes& der = chain->front();
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  ASSERT_TRUE(cert);
  EXPECT_EQ(p, der.data() + der.size());

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  int day = 0, sec = 0;
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(ASN1_TIME_set(nullptr, 1772719387), ASN1_TIME_free);
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, now.get(), X509_get0_notBefore(cert.get())), 1);
  EXPECT_EQ(day * 86400 + sec, 0);
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, now.get(), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(day * 86400 + sec, 24 * 3600);

  EXPECT_EQ(X509_verify(cert.get(), priv->pkey()), 1);
  EVP_PKEY* held = X509_get0_pubkey(cert.get());
  EXPECT_EQ(EVP_PKEY_eq(held, priv->pkey()), 1);
}

}  // namespace
}  // namespace norvale::orvik::api
