// Enrolment end to end against the registration API stand-in: the credentials
// document it produces, the defaults, the endpoint trimming and the whole
// texts of each failure.
#include "orvik/libtunnel/enroll.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/json_value.h"
#include "internal/network/http/client.h"
#include "internal/network/http/redirect_policy.h"
#include "orvik/api/base64.h"
#include "orvik/config/credentials.h"
#include "testing/https/loopback_network.h"
#include "testing/registration/registration_api.h"

namespace norvale::orvik::libtunnel {
namespace {

using testing::RegistrationApi;
using Failure = RegistrationApi::Failure;

class EnrollTest : public ::testing::Test {
 protected:
  // LoadConfig fills process-wide configuration that AppConfig reads back, so resetting it on both
  // sides of a test keeps one test's credentials from showing up in the next.
  void SetUp() override { config::ResetConfigForTesting(); }
  void TearDown() override { config::ResetConfigForTesting(); }

  Result<std::string> Enroll(RegistrationApi::Options options = {}, std::string_view name = "Norvale Windows",
                             std::string_view locale = "en_US", std::string_view model = "PC") {
    fixture = RegistrationApi::Start(std::move(options));
    auto client =
        network::Client::ForTesting(net.Source(), {.redirect = network::ServiceRedirectPolicy()}, fixture->ca_pem());
    return EnrollWithClient(Context::Background(), client, name, locale, model, {.origin = fixture->origin()});
  }

  testing::LoopbackNetwork net;
  std::unique_ptr<RegistrationApi> fixture;
};

// Shows that two keys are halves of one pair without comparing their encodings: a signature made
// with the first must verify with the second. Both calls take sizeof(msg), terminating NUL
// included, so they cover the same bytes.
bool SignAndVerify(EVP_PKEY* signer, EVP_PKEY* verifier) {
  const unsigned char msg[] = "the enrolled key";
  unsigned char sig[128];
  // Goes in as the capacity of sig and comes back as the length written. Verification needs that
  // second value, since DER-encoded ECDSA signatures vary in length.
  size_t sig_len = sizeof(sig);
  EVP_MD_CTX* s = EVP_MD_CTX_new();
  bool ok = EVP_DigestSignInit(s, nullptr, EVP_sha256(), nullptr, signer) == 1 &&
            EVP_DigestSign(s, sig, &sig_len, msg, sizeof(msg)) == 1;
  EVP_MD_CTX_free(s);
  EVP_MD_CTX* v = EVP_MD_CTX_new();
  // After a failed signing the short circuit skips verification, while v is still allocated and
  // freed.
  ok = ok && EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, verifier) == 1 &&
       EVP_DigestVerify(v, sig, sig_len, msg, sizeof(msg)) == 1;
  EVP_MD_CTX_free(v);
  return ok;
}

TEST_F(EnrollTest, CredentialsDescribeTheEnrolledDevice) {
  auto doc = Enroll({.endpoint_v4 = "192.0.2.1:0", .endpoint_v6 = "[2001:db8::1]:0"});
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(fixture->Problems(), std::vector<std::string>{});

  // Eleven text members in order, every one written.
  auto parsed = json::Parse(*doc);
  ASSERT_TRUE(parsed.ok());
  std::vector<std::string> names;
  for (const auto& [name, value] : parsed->items()) {
    EXPECT_TRUE(value.is_string()) << name;
    names.push_back(name);
  }
  // Comparing whole vectors pins the order as well as the set: a missing, extra or moved member
  // fails.
  EXPECT_EQ(names, (std::vector<std::string>{"private_key", "endpoint_v4", "endpoint_v6", "endpoint_h2_v4",
                                             "endpoint_h2_v6", "endpoint_pub_key", "license", "id", "access_token",
                                             "ipv4", "ipv6"}));

  // LoadConfig returns an Error that converts to true on failure, so ASSERT_FALSE here means that
  // the document was accepted.
  ASSERT_FALSE(config::LoadConfig(*doc));
  const config::Config c = config::AppConfig();
  EXPECT_EQ(c.endpoint_v4, "192.0.2.1");
  EXPECT_EQ(c.endpoint_v6, "2001:db8::1");
  // Both names appear in the member list above, so these are written as empty strings and not left
  // out.
  EXPECT_EQ(c.endpoint_h2_v4, "");
  EXPECT_EQ(c.endpoint_h2_v6, "");
  EXPECT_EQ(c.endpoint_pub_key, fixture->endpoint_pem());
  EXPECT_EQ(c.license, RegistrationApi::kEnrolledLicense);
  EXPECT_EQ(c.id, fixture->device_id());
  EXPECT_EQ(c.access_token, fixture->token());
  EXPECT_EQ(c.ipv4, RegistrationApi::kInterfaceV4);
  EXPECT_EQ(c.ipv6, RegistrationApi::kInterfaceV6);

  // The stored private key is the one whose public half was enrolled.
  EXPECT_EQ(c.private_key.size() % 4, 0u);
  auto priv = c.GetEcPrivateKey();
  ASSERT_TRUE(priv.ok()) << priv.error().text();
  auto enrolled = api::EcPublicKey::FromPkixDer(fixture->seen().enrolled_public_key);
  ASSERT_TRUE(enrolled.ok());
  EXPECT_TRUE(SignAndVerify(priv->pkey(), enrolled->pkey()));
  // Encoding the parsed key again must give the stored bytes back, which pins the stored format to
  // SEC1 DER.
  EXPECT_EQ(*api::DecodeBase64(c.private_key), *priv->Sec1Der());

  auto endpoint = c.GetEcEndpointPublicKey();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().text();
  EXPECT_EQ(*endpoint->PkixDer(), fixture->endpoint_public_key());
}

// The helper's own default arguments are not empty, so the empty strings have to be passed
// explicitly to reach the fallbacks.
TEST_F(EnrollTest, EmptyArgumentsTakeTheDefaults) {
  ASSERT_TRUE(Enroll({}, "", "", "").ok());
  auto seen = fixture->seen();
  EXPECT_EQ(seen.device_name, "norvale");
  EXPECT_EQ(seen.locale, "en_US");
  EXPECT_EQ(seen.model, "PC");

  // A second run with values that mostly differ from the defaults shows that given arguments are
  // passed through. It replaces the fixture, so seen is read again.
  ASSERT_TRUE(Enroll({}, "Norvale Windows", "de_DE", "Laptop").ok());
  seen = fixture->seen();
  EXPECT_EQ(seen.device_name, "Norvale Windows");
  EXPECT_EQ(seen.locale, "de_DE");
  EXPECT_EQ(seen.model, "Laptop");
  EXPECT_EQ(fixture->Problems(), std::vector<std::string>{});
}

TEST(EndpointTrimming, OnlyThePortZeroSuffixGoes) {
  struct Case {
    std::string v4, want_v4, v6, want_v6;
  } cases[] = {
      {"192.0.2.1:0", "192.0.2.1", "[2001:db8::1]:0", "2001:db8::1"},
      {"192.0.2.1", "192.0.2.1", "2001:db8::1", "2001:db8::1"},
      {"192.0.2.1:2408", "192.0.2.1:2408", "[2001:db8::1]:2408", "[2001:db8::1]:2408"},
      {":0", "", "[]:0", ""},
      {"", "", "]:0", "]:0"},
      {"192.0.2.1:00", "192.0.2.1:00", "[::]:0]", "[::]:0]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimEndpointV4(c.v4), c.want_v4) << c.v4;
    EXPECT_EQ(TrimEndpointV6(c.v6), c.want_v6) << c.v6;
  }
}

// The text before the first colon tells which of the two requests failed. An oversized refusal is
// expected to report the size limit and not the HTTP status. Only a beginning is given for the
// JSON error, whose text goes on with a byte position.
TEST_F(EnrollTest, Failures) {
  struct Case {
    Failure failure;
    std::string want_error;   // whole text
    std::string want_prefix;  // or its beginning
  } cases[] = {
      {Failure::kRegisterForbidden, "register: failed to register: 403 Forbidden"},
      {Failure::kRegisterOversized, "register: failed to decode response: response exceeds size limit"},
      {Failure::kEnrollApiErrors, "enroll key: failed to update: 400 Bad Request (api errors: a; b)"},
      {Failure::kEnrollNoPeers, "enroll key: response contained no peers"},
      {Failure::kEnrollOversized, "enroll key: failed to read response body: response exceeds size limit"},
      {Failure::kEnrollOversizedRefusal, "enroll key: failed to read response body: response exceeds size limit"},
      {Failure::kEnrollNotJson, "", "enroll key: failed to parse error response: invalid JSON: syntax error near byte "},
  };
  for (const Case& c : cases) {
    // Each case fills one of the two strings, so the concatenation is simply the one that is set.
    SCOPED_TRACE(c.want_error + c.want_prefix);
    auto doc = Enroll({.failure = c.failure});
    ASSERT_FALSE(doc.ok());
    const std::string& text = doc.error().text();
    if (!c.want_error.empty()) {
      EXPECT_EQ(text, c.want_error);
    }
    if (!c.want_prefix.empty()) {
      EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
    }
    // Error texts may end up in logs, so the access token must not occur in them.
    EXPECT_EQ(text.find(fixture->token()), std::string::npos);
    EXPECT_EQ(fixture->Problems(), std::vector<std::string>{});
  }
}

// The first test expects the licence from the enrolment answer; when that answer has no account,
// the one received at registration must survive.
TEST_F(EnrollTest, AnswerWithoutAccountKeepsTheRegistrationsLicense) {
  auto doc = Enroll({.failure = Failure::kEnrollNoAccount});
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  ASSERT_FALSE(config::LoadConfig(*doc));
  EXPECT_EQ(config::AppConfig().license, RegistrationApi::kRegistrationLicense);
}

TEST_F(EnrollTest, ContextEndedBeforehandFailsTheRegistration) {
  fixture = RegistrationApi::Start();
  auto client = network::Client::ForTesting(net.Source(), {}, fixture->ca_pem());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call makes the outcome independent of timing, and the empty request list
  // below proves that nothing reached the server.
  cancel();
  auto doc = EnrollWithClient(ctx, client, "", "", "", {.origin = fixture->origin()});
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().text(), "register: failed to send request: context canceled");
  // The cause must stay recognisable through the prefixes wrapped around it, not just readable in
  // the text.
  EXPECT_TRUE(Is(doc.error(), ErrCanceled));
  EXPECT_TRUE(fixture->server().Requests().empty());
}

}  // namespace
}  // namespace norvale::orvik::libtunnel
