/*
 * Feeds hand-built bootstrap answers through the reader and the later consistency check and
 * compares the results. Both tests start from one valid body, let each case alter it and send the
 * text through check_bootstrap_identity; the first compares the failure message, the second hands
 * the accepted response on to bootstrap_response_consistent. The key in the body and the key in
 * the expectation come from the same fixed point, so an unchanged body passes both stages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mivo/core/identity/bootstrap_response.h"
#include "mivo/core/text/base64.h"
#include "mivo/core/text/hex.h"
#include "mivo/windows/openssl_crypto.h"

namespace mivo {
namespace {

const windows::OpensslHostCrypto kCrypto;

// The P-256 base point stands in for the installation key.
P256PublicPoint base_point() {
  // x and then y, 32 bytes each with no format byte in front, which is the order jwk_text splits
  // them in.
  const std::string hex =
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
  P256PublicPoint point{};
  // Two hex digits make one byte: i = 0 reads "6b" into point[0], and i = 32 reads "4f", the first
  // byte of y.
  for (std::size_t i = 0; i < 64; ++i) point[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return point;
}

// Returns the key with its quotes already backslash-escaped, since the JWK travels as JSON text
// inside a JSON string. The raw literals keep the backslashes, so the result belongs between two
// quotes and is not JSON by itself.
std::string jwk_text(const P256PublicPoint& p) {
  const std::string x = base64url_encode(ByteView(p.data(), 32));
  const std::string y = base64url_encode(ByteView(p.data() + 32, 32));
  return R"({\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\")" + x + R"(\",\"y\":\")" + y + R"(\"})";
}

// The members hold raw JSON text, quotes included, so that a case can also put null or a value of
// the wrong type in their place.
struct Body {
  std::string installation_id = R"("ins_0123456789abcdef0123456789abcdef")";
  std::string product_family_id = R"("norvale")";
  std::string app_variant_id = R"("windows")";
  std::string environment = R"("production")";
  std::string public_key_jwk = "\"" + jwk_text(base_point()) + "\"";
  std::string referral_code = R"("ABCDEFGH")";
  std::string personal_link = R"("https://r.example.test/r/ABCDEFGH")";
  // Starts with a comma and ends without one, because text() joins it directly between the link
  // and the state version; clearing it still leaves valid JSON. A value for extra needs the
  // leading comma too.
  std::string tail = R"(,"activated_at":null,"parent_installation_id":null,"last_active_at":null,)"
                     R"("grace_deadline":null,"qualified_at":null)";
  std::string state_version = "3";
  std::string policy_version = "1";
  std::string extra;

  std::string text() const {
    return R"({"installation_id":)" + installation_id + R"(,"product_family_id":)" + product_family_id +
           R"(,"app_variant_id":)" + app_variant_id + R"(,"environment":)" + environment + R"(,"public_key_jwk":)" +
           public_key_jwk + R"(,"referral_code":)" + referral_code + R"(,"personal_link":)" + personal_link + tail +
           R"(,"state_version":)" + state_version + R"(,"policy_version":)" + policy_version + extra + "}";
  }
};

TEST(BootstrapResponseTest, StepsOneToFour) {
  constexpr std::string_view kSchema = "JSON does not match its schema";
  struct Case {
    std::string name;
    std::function<void(Body&)> mutate;
    std::string_view message;
  };
  // An empty message stands for success. Two cases break two members at once to pin the order of
  // the checks: the empty family is reported before the bad code "x", and the lower-case code
  // before state version 0. 2147483648 is one above the int32 maximum and fails in the member
  // table, while -1 fits the type and is refused by the later version check.
  const std::vector<Case> cases = {
      {"golden", [](Body&) {}, ""},
      {"optionals left out", [](Body& b) { b.tail.clear(); }, ""},
      {"jwk null reads", [](Body& b) { b.public_key_jwk = "null"; }, ""},
      {"extra member", [](Body& b) { b.extra = R"(,"note":"x")"; }, kSchema},
      {"parent upper hex", [](Body& b) { b.tail = R"(,"parent_installation_id":"ins_0123456789ABCDEF0123456789abcdef")"; },
       kSchema},
      {"parent valid", [](Body& b) { b.tail = R"(,"parent_installation_id":"ins_0123456789abcdef0123456789abcdef")"; }, ""},
      {"installation id", [](Body& b) { b.installation_id = R"("ins_x")"; }, kSchema},
      {"environment unknown", [](Body& b) { b.environment = R"("test")"; }, kSchema},
      {"policy above int32", [](Body& b) { b.policy_version = "2147483648"; }, kSchema},
      {"state as text", [](Body& b) { b.state_version = R"("3")"; }, kSchema},
      {"missing code", [](Body& b) { b.referral_code = "null"; }, kSchema},
      {"family empty", [](Body& b) { b.product_family_id = R"("")"; b.referral_code = R"("x")"; },
       "bootstrap identity must be clean UTF-8 within 1..128 bytes"},
      {"variant control", [](Body& b) { b.app_variant_id = R"("a\u0007")"; },
       "bootstrap identity must be clean UTF-8 within 1..128 bytes"},
      {"code lower", [](Body& b) { b.referral_code = R"("abcdefgh")"; b.state_version = "0"; },
       "referral code is invalid"},
      {"state 0", [](Body& b) { b.state_version = "0"; }, "bootstrap versions must be positive"},
      {"policy negative", [](Body& b) { b.policy_version = "-1"; }, "bootstrap versions must be positive"},
  };
  for (const Case& c : cases) {
    Body b;
    c.mutate(b);
    const auto checked = check_bootstrap_identity(b.text());
    EXPECT_EQ(failure_text(checked), c.message) << c.name;
  }
  EXPECT_EQ(failure_text(check_bootstrap_identity(Body().text() + " x")), "trailing JSON content");
  EXPECT_EQ(failure_text(check_bootstrap_identity("\xff")), "JSON is not UTF-8");
  std::string huge = Body().text();
  // The padding goes in after the opening brace, where JSON allows white space, so size is the one
  // fault: 1,048,576 spaces plus the body exceed the limit.
  huge.insert(1, kBootstrapResponseLimit, ' ');
  EXPECT_EQ(failure_text(check_bootstrap_identity(huge)), "JSON document exceeds its size limit");
}

TEST(BootstrapResponseTest, StepFiveConsistency) {
  const BootstrapExpectation expected{SdkEnvironment::production, base_point()};
  P256PublicPoint other = base_point();
  // Turns the last byte of y from f5 into f4 and leaves x alone, so comparing x by itself would
  // not tell the two keys apart.
  other[63] ^= 1;
  struct Case {
    std::string name;
    std::function<void(Body&)> mutate;
    bool consistent;
  };
  // These bodies all pass steps 1 to 4, so a false result comes from step 5. The campaign link is
  // refused although it carries the right code.
  const std::vector<Case> cases = {
      {"golden", [](Body&) {}, true},
      {"campaign form", [](Body& b) { b.personal_link = R"("https://r.example.test/c/cmp_0123456789abcdef0123456789abcdef/r/ABCDEFGH")"; },
       false},
      {"other code", [](Body& b) { b.personal_link = R"("https://r.example.test/r/ABCDEFGJ")"; }, false},
      {"link with query", [](Body& b) { b.personal_link = R"("https://r.example.test/r/ABCDEFGH?x=1")"; }, false},
      {"jwk null", [](Body& b) { b.public_key_jwk = "null"; }, false},
      {"jwk other point", [&](Body& b) { b.public_key_jwk = "\"" + jwk_text(other) + "\""; }, false},
      {"jwk not json", [](Body& b) { b.public_key_jwk = R"("{")"; }, false},
      {"staging", [](Body& b) { b.environment = R"("staging")"; }, false},
  };
  for (const Case& c : cases) {
    Body b;
    c.mutate(b);
    const auto response = check_bootstrap_identity(b.text());
    // value() is read next, so a refused body has to end the test here with its message and not
    // count as inconsistent.
    ASSERT_TRUE(response.ok()) << c.name << ": " << failure_text(response);
    EXPECT_EQ(bootstrap_response_consistent(response.value(), expected, kCrypto), c.consistent) << c.name;
  }
  const auto golden = check_bootstrap_identity(Body().text());
  // With no expectation to compare against, even the golden response is not consistent.
  EXPECT_FALSE(bootstrap_response_consistent(golden.value(), std::nullopt, kCrypto));
}

}  // namespace
}  // namespace mivo
