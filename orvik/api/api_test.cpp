// Registration and key enrolment against the registration API stand-in: what
// goes out, how each kind of answer is read, and the texts of every failure.
#include <gtest/gtest.h>

#include <regex>

#include "internal/network/http/client.h"
#include "internal/network/http/redirect_policy.h"
#include "orvik/api/base64.h"
#include "orvik/api/cf_time.h"
#include "orvik/api/ec_key.h"
#include "orvik/api/enroll_key.h"
#include "orvik/api/random_identity.h"
#include "orvik/api/register.h"
#include "testing/https/loopback_network.h"
#include "testing/https/replies.h"
#include "testing/registration/registration_api.h"

namespace norvale::orvik::api {
namespace {

using testing::RegistrationApi;
using Failure = RegistrationApi::Failure;

// Start() has to run first in each test: Client() dereferences the fixture, and Register() and
// Enroll() also use the settings made there. Calling it again replaces both, which the table tests
// rely on.
class ApiTest : public ::testing::Test {
 protected:
  void Start(RegistrationApi::Options options = {}) {
    fixture = RegistrationApi::Start(std::move(options));
    // 345 minutes is 5 h 45 min, an offset that is not a whole number of hours, so the minutes of
    // the time stamp are tested too.
    clock.SetLocalOffset(std::chrono::minutes(345));
    // Keeps a pointer to the member clock, so the stamp a request carries can be compared with
    // that clock afterwards.
    settings = ApiSettings{.origin = fixture->origin(), .clock = &clock};
  }

  network::Client Client() const {
    // Trusts the fixture's CA and installs the service redirect policy, which the redirect test at
    // the end depends on.
    return network::Client::ForTesting(net.Source(), {.redirect = network::ServiceRedirectPolicy()}, fixture->ca_pem());
  }

  Result<models::AccountData> Register() {
    return RegisterWithClient(Context::Background(), Client(), "PC", "en_US", settings);
  }

  // Makes a new key pair for each call, for tests that do not look at the key itself.
  EnrollKeyResult Enroll(const models::AccountData& reg, std::string_view name = "norvale") {
    auto pair = GenerateEcKeyPair();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so needs a void
    // function.
    EXPECT_TRUE(pair.ok());
    return EnrollKeyWithClient(Context::Background(), Client(), reg, pair->public_key, name, settings);
  }

  FakeClock clock;
  testing::LoopbackNetwork net;
  std::unique_ptr<RegistrationApi> fixture;
  ApiSettings settings;
};

TEST(RandomIdentity, KeyAndSerialShapes) {
  auto key = GenerateRandomWgPubkey();
  ASSERT_TRUE(key.ok());
  // 32 bytes fill 11 groups of three, the last one padded, and 11 times 4 characters is 44.
  EXPECT_EQ(key->size(), 44u);
  EXPECT_EQ(DecodeBase64(*key)->size(), 32u);
  // Two draws of 32 random bytes practically cannot agree, so equality would mean a constant or
  // reused value.
  EXPECT_NE(*GenerateRandomWgPubkey(), *key);

  auto serial = GenerateRandomAndroidSerial();
  ASSERT_TRUE(serial.ok());
  // regex_match has to cover the whole string, so this fixes the length at 16 as well as the
  // lower-case digits.
  EXPECT_TRUE(std::regex_match(*serial, std::regex("[0-9a-f]{16}"))) << *serial;
  EXPECT_NE(*GenerateRandomAndroidSerial(), *serial);
}

TEST_F(ApiTest, RegistrationSendsWhatTheApiExpects) {
  Start();
  auto reg = Register();
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  EXPECT_EQ(fixture->Problems(), std::vector<std::string>{});
  EXPECT_EQ(reg->id, fixture->device_id());
  EXPECT_EQ(reg->token, fixture->token());
  EXPECT_EQ(reg->account.license, RegistrationApi::kRegistrationLicense);

  auto seen = fixture->seen();
  EXPECT_EQ(seen.model, "PC");
  EXPECT_EQ(seen.locale, "en_US");
  // Formats the fake clock's time again after the call, which matches as long as nothing moves the
  // clock in between.
  EXPECT_EQ(seen.tos, TimeAsCfString(clock.Now(), clock));
  EXPECT_TRUE(seen.tos.ends_with("+05:45")) << seen.tos;
  auto requests = fixture->server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v0a4471/reg");
}

TEST_F(ApiTest, RegistrationFailures) {
  // A row with neither text set expects success. The prefix is for failures whose remaining text
  // is not fixed here, such as a refused connection.
  struct Case {
    const char* name;
    Failure failure = Failure::kNone;
    std::string origin;        // replaces the fixture's when set
    std::string want_error;    // whole text; empty for success
    std::string want_prefix;   // or its beginning
  } cases[] = {
      {.name = "403 is printed with its reason",
       .failure = Failure::kRegisterForbidden,
       .want_error = "failed to register: 403 Forbidden"},
      {.name = "an answer over 1 MiB",
       .failure = Failure::kRegisterOversized,
       .want_error = "failed to decode response: response exceeds size limit"},
      {.name = "bytes after the first value are ignored", .failure = Failure::kRegisterTrailingData},
      {.name = "no origin in this build",
       .origin = "-",
       .want_error = "failed to create request: this build has no registration API origin"},
      {.name = "an origin with a path",
       .origin = "https://127.0.0.1/x",
       .want_error = "failed to create request: registration API origin must be scheme and host only"},
      {.name = "nobody listening", .origin = "https://127.0.0.1:1", .want_prefix = "failed to send request: POST "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture and new settings for each row, so an origin replaced in one does not reach the
    // next.
    Start({.failure = c.failure});
    // An empty string in the table already means "keep the fixture's origin", so "-" stands for an
    // origin that really is empty.
    if (!c.origin.empty()) settings.origin = c.origin == "-" ? "" : c.origin;
    auto reg = Register();
    if (c.want_error.empty() && c.want_prefix.empty()) {
      ASSERT_TRUE(reg.ok()) << reg.error().text();
      EXPECT_EQ(reg->id, fixture->device_id());
      // Nothing more to check on success; the lines below read the error, which exists only on
      // failure.
      continue;
    }
    ASSERT_FALSE(reg.ok());
    if (!c.want_error.empty()) {
      EXPECT_EQ(reg.error().text(), c.want_error);
    }
    if (!c.want_prefix.empty()) {
      EXPECT_TRUE(reg.error().text().starts_with(c.want_prefix)) << reg.error().text();
    }
  }
}

TEST_F(ApiTest, EnrolmentSendsTheKeyAndToken) {
  Start();
  auto reg = Register();
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  auto pair = GenerateEcKeyPair();
  ASSERT_TRUE(pair.ok());
  // Called directly and not through Enroll(), because the key pair is needed afterwards to compare
  // with what the fixture received.
  EnrollKeyResult got = EnrollKeyWithClient(Context::Background(), Client(), *reg, pair->public_key, "laptop", settings);
  ASSERT_FALSE(got.error) << got.error.text();
  EXPECT_FALSE(got.api_error);
  EXPECT_EQ(fixture->Problems(), std::vector<std::string>{});
  auto seen = fixture->seen();
  EXPECT_EQ(seen.enrolled_public_key, pair->public_key);
  EXPECT_EQ(seen.device_name, "laptop");
  // The account in the answer replaces the one from registration, so the licence is now the
  // enrolled one.
  EXPECT_EQ(got.account.account.license, RegistrationApi::kEnrolledLicense);
  ASSERT_EQ(got.account.config.peers.size(), 1u);
  EXPECT_EQ(got.account.config.peers[0].public_key, fixture->endpoint_pem());
  // Members the answer lacks keep the registration's values.
  EXPECT_EQ(got.account.token, fixture->token());
  EXPECT_EQ(got.account.serial_number, reg->serial_number);

  // Only the request matters here: an empty name must leave the member out altogether, not send it
  // as an empty string.
  Enroll(*reg, "");
  EXPECT_FALSE(fixture->seen().name_present);
  EXPECT_EQ(fixture->Problems(), std::vector<std::string>{});
}

TEST_F(ApiTest, EnrolmentFailures) {
  struct Case {
    const char* name;
    Failure failure;
    std::string want_error;   // whole text
    std::string want_prefix;  // or its beginning
    std::vector<std::string> want_api_messages;
    // True where the refusal could be parsed into API errors; a refusal that is not JSON or is too
    // long has just the error text.
    bool want_api_error = false;
  } cases[] = {
      {.name = "refusal with two API errors",
       .failure = Failure::kEnrollApiErrors,
       .want_error = "failed to update: 400 Bad Request",
       .want_api_messages = {"a", "b"},
       .want_api_error = true},
      {.name = "refusal that is not JSON",
       .failure = Failure::kEnrollNotJson,
       .want_prefix = "failed to parse error response: invalid JSON: syntax error"},
      {.name = "answer over 1 MiB",
       .failure = Failure::kEnrollOversized,
       .want_error = "failed to read response body: response exceeds size limit"},
      {.name = "refusal over 1 MiB",
       .failure = Failure::kEnrollOversizedRefusal,
       .want_error = "failed to read response body: response exceeds size limit"},
      {.name = "answer must be exactly one value",
       .failure = Failure::kEnrollTrailingData,
       .want_prefix = "failed to decode response: invalid JSON: data after the top-level value"},
      {.name = "member of the wrong type",
       .failure = Failure::kEnrollWrongType,
       .want_prefix = "failed to decode response: JSON value of the wrong type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({.failure = c.failure});
    auto reg = Register();
    // The failures in this table concern enrolment, so registering against the same fixture has to
    // succeed first.
    ASSERT_TRUE(reg.ok()) << reg.error().text();
    EnrollKeyResult got = Enroll(*reg);
    ASSERT_TRUE(got.error);
    const std::string& text = got.error.text();
    if (!c.want_error.empty()) {
      EXPECT_EQ(text, c.want_error);
    }
    if (!c.want_prefix.empty()) {
      EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
    }
    EXPECT_EQ(got.api_error.has_value(), c.want_api_error);
    if (got.api_error) {
      // Reached in the first row alone, whose refusal holds the messages "a" and "b".
      EXPECT_EQ(models::ErrorsAsString(*got.api_error, "; "), "a; b");
    }
    // Error texts may end up in logs or on screen, so none of them may contain the bearer token.
    EXPECT_EQ(text.find(fixture->token()), std::string::npos);
    // The request itself was in order, so the failure comes from the answer alone.
    EXPECT_EQ(fixture->Problems(), std::vector<std::string>{});
  }
}

TEST_F(ApiTest, EnrolmentWithoutAccountKeepsTheRegistrationsLicense) {
  Start({.failure = Failure::kEnrollNoAccount});
  auto reg = Register();
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  EnrollKeyResult got = Enroll(*reg);
  ASSERT_FALSE(got.error) << got.error.text();
  // The answer is laid over the registration's data, so an account it leaves out keeps its old
  // licence.
  EXPECT_EQ(got.account.account.license, RegistrationApi::kRegistrationLicense);
}

// The registration's id and token come from the network: the id cannot leave
// its path segment and a token that would break the header line is refused
// before anything is sent, without being printed.
TEST_F(ApiTest, AnswersCannotReshapeTheEnrolmentRequest) {
  Start();
  // Filed under the escaped path, so an id sent raw would not find this handler. "/" becomes %2F,
  // "?" %3F and "#" %23, while the dots pass unescaped but no longer form a segment of their own.
  fixture->server().Handle("/v0a4471/reg/a%2F..%2Fb%3Fc%23d", testing::Reply(400, R"({"errors":[{"message":"x"}]})"));
  models::AccountData reg{.id = "a/../b?c#d", .token = "tok"};
  EnrollKeyResult got = Enroll(reg);
  EXPECT_EQ(got.error.text(), "failed to update: 400 Bad Request");
  auto requests = fixture->server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v0a4471/reg/a%2F..%2Fb%3Fc%23d");

  // Placed in a header unchecked, this would end the Authorization line and add a second header.
  const std::string token = "secret-token\r\nX-Injected: 1";
  got = Enroll(models::AccountData{.id = "dev", .token = token});
  // Comparing the whole text also shows that the token is not quoted in it.
  EXPECT_EQ(got.error.text(), "failed to create request: invalid header field value for \"Authorization\"");
  // Still the one request from the first enrolment: the second was refused before it was sent.
  EXPECT_EQ(fixture->server().Requests().size(), 1u);
}

TEST_F(ApiTest, RedirectToAnotherOriginDropsTheBearerToken) {
  Start();
  auto reg = Register();
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  // A second server has its own port, which makes it a different origin although the host is the
  // same.
  auto other = testing::TestServer::Start();
  other->Handle("/elsewhere", testing::Reply(400, R"({"errors":[{"message":"moved"}]})"));
  // Takes over the path that enrolment uses for this device, so the PATCH gets a redirect in place
  // of the fixture's answer.
  fixture->server().Handle("/v0a4471/reg/" + fixture->device_id(),
                           testing::ReplyRedirect(307, other->URL("/elsewhere")));

  EnrollKeyResult got = Enroll(*reg);
  EXPECT_EQ(got.error.text(), "failed to update: 400 Bad Request");
  auto requests = other->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // 307 keeps the method, where other redirects may turn a request into a GET. That the request
  // arrived here shows the redirect was followed, so the missing header below is not just the
  // result of stopping early.
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_FALSE(requests[0].headers.Has("Authorization"));
}

}  // namespace
}  // namespace norvale::orvik::api
