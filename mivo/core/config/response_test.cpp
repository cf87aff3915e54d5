/*
 * Exercises the response check with answers from the test generator, whose tags come from OpenSSL
 * and not from the library. After the token and tag helpers, one test follows a good 200 and a
 * good 304 in full. The table test then starts each case from such a good answer, applies one edit
 * and looks only at whether the check still accepts it. That method needs the unedited answers to
 * pass, which the test before it shows.
 */
#include "mivo/core/config/response.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mivo/core/config/testing/config_generator.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"

namespace mivo {
namespace {

// Removes every header of that name before adding one, so the answer ends up with a single value.
// Names are compared exactly, so callers must use the lower-case spelling of the generator; "Vary"
// would leave "vary" in place and give two.
void set_header(HttpResponse& r, std::string_view name, std::string value) {
  std::erase_if(r.headers, [&](const HttpHeader& h) { return h.name == name; });
  r.headers.push_back({std::string(name), std::move(value)});
}
void drop_header(HttpResponse& r, std::string_view name) {
  std::erase_if(r.headers, [&](const HttpHeader& h) { return h.name == name; });
}

TEST(HeaderValueTokens, KeepsEmptyPiecesAndTrims) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(header_value_tokens(""), V{""});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(header_value_tokens(" a ,\tb"), (V{"a", "b"}));
  EXPECT_EQ(header_value_tokens("a,,b,"), (V{"a", "", "b", ""}));
  EXPECT_TRUE(http_token_valid("!#$%&'*+-.^_`|~aZ9"));
  EXPECT_FALSE(http_token_valid(""));
  EXPECT_FALSE(http_token_valid("a b"));
  EXPECT_FALSE(http_token_valid("a\"b"));
}

TEST(SdkConfigEtag, IsTheQuotedDigestOfTheBody) {
  testing::OpenSslHostCrypto crypto;
  const std::string tag = sdk_config_etag(crypto, as_bytes("{}"));
  // The size check ties the constant to real output: a 32-byte digest gives 43 characters without
  // padding, plus 12 bytes around them.
  EXPECT_EQ(tag.size(), kSdkConfigEtagBytes);
  EXPECT_EQ(tag, testing::openssl_config_etag("{}"));
}

// Each member is built from an earlier one: the body from the binding, the tag from the body.
// Members are initialised in the order of declaration, so reordering them would read a value
// before it exists.
class ResponseCheck : public ::testing::Test {
 protected:
  testing::OpenSslHostCrypto crypto_;
  SdkConfigBinding binding_ = testing::test_binding();
  std::string body_ = testing::generate_config(testing::config_spec_for(binding_));
  std::string etag_ = testing::openssl_config_etag(body_);
};

TEST_F(ResponseCheck, FreshAndNotModified) {
  // A 200 needs no cached tag, so none is passed.
  SdkConfigResponseCheck fresh = check_sdk_config_response(crypto_, testing::serve_config(body_), binding_, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SdkConfigFresh>(fresh));
  const auto& f = std::get<SdkConfigFresh>(fresh);
  EXPECT_EQ(f.etag, etag_);
  // The body must come back byte for byte, since its tag is the digest of those bytes.
  EXPECT_EQ(f.body, Bytes(body_.begin(), body_.end()));
  EXPECT_EQ(f.config.installation_id, binding_.installation_id);

  SdkConfigResponseCheck same = check_sdk_config_response(crypto_, testing::serve_not_modified(etag_), binding_, etag_);
  ASSERT_TRUE(std::holds_alternative<SdkConfigNotModified>(same));
  EXPECT_EQ(std::get<SdkConfigNotModified>(same).etag, etag_);
}

TEST_F(ResponseCheck, EdgeCases) {
  using Edit = std::function<void(HttpResponse&)>;
  struct Case {
    const char* what;
    int status;  // 200 or 304 base response
    Edit edit;
    bool passes;
    std::optional<std::string> cached = std::nullopt;
  };
  // This configuration is consistent in itself, with buckets for its own installation. It is
  // served with its own matching tag, so the refusal has to come from the comparison with the
  // binding.
  const std::string other_body = testing::generate_config(testing::config_spec_for(
      testing::test_binding(testing::kOtherInstallationId)));
  // Only the environment differs. Buckets depend on the installation and module name, so they stay
  // right.
  testing::ConfigSpec staging = testing::config_spec_for(binding_);
  staging.environment = "staging";
  // Here the document still names the bound installation, but its buckets are computed for another
  // one.
  testing::ConfigSpec foreign_buckets = testing::config_spec_for(binding_);
  foreign_buckets.bucket_installation_id = std::string(testing::kOtherInstallationId);
  // Replaces the whole answer, not just its body, so the tag fits the new bytes and the case gets
  // past the tag comparison. The text is captured by value because the edit runs long after the
  // argument is gone.
  const auto with_body = [](std::string b) {
    return [b](HttpResponse& r) {
      r = testing::serve_config(b);
    };
  };
  // Each edit leaves the other conditions intact. For the bad character, index 20 lies within the
  // digest, which covers bytes 11 to 53, so length and quotation marks stay right. The 54 and 56
  // byte tags lose or gain one digest character but keep both marks. Statuses 204 and 206 start
  // from the good 200, so their headers pass and the status itself is refused, for 206 even with a
  // matching cached tag.
  const Case cases[] = {
      {"etag of another body", 200, [&](HttpResponse& r) { set_header(r, "etag", testing::openssl_config_etag(body_ + " ")); }, false},
      {"extra directive with value", 200, [](HttpResponse& r) { set_header(r, "cache-control", "no-transform, max-age=0, Private,NO-CACHE"); }, true},
      {"missing private", 200, [](HttpResponse& r) { set_header(r, "cache-control", "no-cache, no-transform"); }, false},
      {"missing no-cache", 200, [](HttpResponse& r) { set_header(r, "cache-control", "private, no-transform"); }, false},
      {"missing no-transform", 200, [](HttpResponse& r) { set_header(r, "cache-control", "private, no-cache"); }, false},
      {"public", 200, [](HttpResponse& r) { set_header(r, "cache-control", "private, no-cache, no-transform, public"); }, false},
      {"two commas", 200, [](HttpResponse& r) { set_header(r, "cache-control", "private,, no-cache, no-transform"); }, false},
      {"trailing comma", 200, [](HttpResponse& r) { set_header(r, "cache-control", "private, no-cache, no-transform,"); }, false},
      {"directive not a token", 200, [](HttpResponse& r) { set_header(r, "cache-control", "private, no-cache, no-transform, a b=1"); }, false},
      {"missing cache-control", 200, [](HttpResponse& r) { drop_header(r, "cache-control"); }, false},
      {"vary lists another first", 200, [](HttpResponse& r) { set_header(r, "vary", "Accept-Encoding, x-referral-installation-id"); }, true},
      {"vary star", 200, [](HttpResponse& r) { set_header(r, "vary", "*"); }, false},
      {"vary empty piece", 200, [](HttpResponse& r) { set_header(r, "vary", "X-Referral-Installation-ID,"); }, false},
      {"missing vary", 200, [](HttpResponse& r) { drop_header(r, "vary"); }, false},
      {"two vary", 200, [](HttpResponse& r) { r.headers.push_back({"Vary", "X-Referral-Installation-ID"}); }, false},
      {"content type with charset", 200, [](HttpResponse& r) { set_header(r, "content-type", "application/json; charset=utf-8"); }, false},
      {"content type upper case", 200, [](HttpResponse& r) { set_header(r, "content-type", "APPLICATION/JSON"); }, true},
      {"missing content type", 200, [](HttpResponse& r) { drop_header(r, "content-type"); }, false},
      {"etag unquoted", 200, [&](HttpResponse& r) { set_header(r, "etag", etag_.substr(1, 53)); }, false},
      {"weak etag", 200, [&](HttpResponse& r) { set_header(r, "etag", "W/" + etag_); }, false},
      {"etag 54 bytes", 200, [&](HttpResponse& r) { set_header(r, "etag", etag_.substr(0, 53) + "\""); }, false},
      {"etag 56 bytes", 200, [&](HttpResponse& r) { set_header(r, "etag", etag_.substr(0, 54) + "A\""); }, false},
      {"etag bad character", 200, [&](HttpResponse& r) { std::string t = etag_; t[20] = '+'; set_header(r, "etag", t); }, false},
      {"missing etag", 200, [](HttpResponse& r) { drop_header(r, "etag"); }, false},
      {"another installation", 200, with_body(other_body), false},
      {"another environment", 200, with_body(testing::generate_config(staging)), false},
      {"buckets of another installation", 200, with_body(testing::generate_config(foreign_buckets)), false},
      {"invalid contract", 200, with_body(testing::break_config(testing::config_spec_for(binding_), testing::ConfigRule::resolution)), false},
      {"304 matching", 304, [](HttpResponse&) {}, true, etag_},
      {"304 first fetch", 304, [](HttpResponse&) {}, false},
      {"304 other cached tag", 304, [](HttpResponse&) {}, false, testing::openssl_config_etag("x")},
      {"304 with body", 304, [](HttpResponse& r) { r.body = {'{', '}'}; }, false, etag_},
      {"304 with content type", 304, [](HttpResponse& r) { set_header(r, "content-type", "application/json"); }, false, etag_},
      {"status 204", 200, [](HttpResponse& r) { r.status = 204; }, false},
      {"status 206", 200, [](HttpResponse& r) { r.status = 206; }, false, etag_},
  };
  for (const Case& c : cases) {
    // A new answer per case keeps one edit from reaching the next.
    HttpResponse r = c.status == 200 ? testing::serve_config(body_) : testing::serve_not_modified(etag_);
    c.edit(r);
    // The view points into the case's own string, which lives as long as the table.
    SdkConfigResponseCheck got = check_sdk_config_response(
        crypto_, r, binding_, c.cached ? std::optional<std::string_view>(*c.cached) : std::nullopt);
    // A null pointer means one of the two accepting outcomes; the table does not tell them apart.
    const auto* failure = std::get_if<SdkConfigResponseFailure>(&got);
    EXPECT_EQ(failure == nullptr, c.passes) << c.what;
    if (failure) {
      // The status is compared after the edit, so the 204 case must report 204 and not the 200 it
      // started from.
      EXPECT_EQ(failure->status, r.status) << c.what;
      EXPECT_FALSE(failure->retry_due);
      EXPECT_EQ(SdkConfigResponseFailure::kOutcomeCode, "invalid_response");
    }
  }
}

}  // namespace
}  // namespace mivo
