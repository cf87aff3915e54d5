/*
 * Tests the configuration contract from outside: a generator turns a ConfigSpec into a JSON body,
 * the fixture runs it through validate_sdk_config, and the test compares the failure text, with an
 * empty text standing for success. Most tests start from a good spec or body and change one thing,
 * so that the expected rule is the first to fail. Buckets and fingerprints are compared with
 * separate OpenSSL helpers. The ConfigRules tests at the end need no fixture and call the text and
 * binding checks directly.
 */
#include "mivo/core/config/contract.h"

#include <gtest/gtest.h>

#include <string>

#include "mivo/core/config/testing/config_generator.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"

namespace mivo {
namespace {

using testing::ConfigRule;
using testing::ConfigSpec;
using testing::ModuleSpec;

class ContractTest : public ::testing::Test {
 protected:
  // Renders whatever the spec says, so a spec edited to break a rule gives a body that fails
  // validation.
  std::string valid(const ConfigSpec& spec) { return testing::generate_config(spec); }
  std::string_view message(std::string_view body) {
    // The whole result is kept so that a test can look into the parsed modules after checking the
    // message; each call replaces the previous one.
    last_ = validate_sdk_config(crypto_, body);
    return failure_text(last_);
  }
  testing::OpenSslHostCrypto crypto_;
  // Must stay declared before spec_, whose initializer reads it, because members are initialized
  // in declaration order.
  SdkConfigBinding binding_ = testing::test_binding();
  ConfigSpec spec_ = testing::config_spec_for(binding_);
  Checked<WindowsSdkConfig> last_{Failure{""}};
};

TEST_F(ContractTest, GeneratedConfigurationPassesInBothModuleForms) {
  for (const bool arrays : {false, true}) {
    spec_.modules_as_arrays = arrays;
    // An assertion that stops the test, because the next lines dereference last_, which holds a
    // configuration only on success.
    ASSERT_EQ(message(valid(spec_)), "") << arrays;
    EXPECT_EQ(last_->modules.size(), 9u);
    // The unknown module sits between "activity" and "push_registration", which shows that the
    // canonical order check skips names it does not know.
    EXPECT_EQ(last_->modules[4].name, "feature.extra");
    EXPECT_TRUE(config_binding_matches_config(binding_, *last_));
  }
}

TEST_F(ContractTest, EachRuleBrokenAloneGivesItsMessage) {
  // Walks the rules by number, so their enumerators must run from 0 without gaps.
  for (std::size_t i = 0; i < testing::kConfigRuleCount; ++i) {
    const auto rule = static_cast<ConfigRule>(i);
    EXPECT_EQ(message(testing::break_config(spec_, rule)), testing::config_rule_message(rule)) << "rule " << i;
  }
}

TEST_F(ContractTest, FrameFailuresPassTheirOwnMessage) {
  const std::string body = valid(spec_);
  struct Case {
    std::string body;
    std::string_view message;
  };
  // The oversized body is all spaces, yet the size message wins, since size is tested before
  // parsing. Likewise the last object lacks most members, but its duplicate is reported ahead of
  // any schema mismatch. Trailing whitespace is accepted; other trailing content is not.
  const Case cases[] = {
      {std::string(65'537, ' '), "SDK config response size is invalid"},
      {body + " \r\n\t", ""},
      {body + " x", "trailing JSON content"},
      {body + "{}", "trailing JSON content"},
      {std::string("{\"a\":\"\xff\"}"), "JSON is not UTF-8"},
      {std::string(101, '[') + std::string(101, ']'), "JSON nesting is too deep"},
      {"{\"schema_version\":1,\"schema_version\":1}", "duplicate JSON object member"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.body), c.message) << c.body.substr(0, 40);
}

TEST_F(ContractTest, SizeBoundaryAt65536Bytes) {
  std::string body = valid(spec_);
  // Whitespace after the document is legal JSON, so padding changes the size alone. The generated
  // body must be shorter than the limit, or the subtraction would wrap.
  body.append(65'536 - body.size(), ' ');
  EXPECT_EQ(message(body), "");
  body += ' ';
  EXPECT_EQ(message(body), "SDK config response size is invalid");
}

TEST_F(ContractTest, ReaderRefusals) {
  const std::string body = valid(spec_);
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string b = body;
    // Changes the first occurrence only. If the text is not found, replace throws
    // std::out_of_range, so a pattern that no longer fits the generator's output cannot pass
    // unnoticed.
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  // Integers must be written plainly: "1", 1.0 and 1e0 are all refused for 1, and 2147483648 is
  // one above the 32-bit maximum. Unknown and misspelled members give the same message.
  for (const std::string& b : {replaced("\"schema_version\":1", "\"schema_version\":\"1\""),
                               replaced("\"schema_version\":1", "\"schema_version\":1.0"),
                               replaced("\"schema_version\":1", "\"schema_version\":1e0"),
                               replaced("\"config_version\":1", "\"config_version\":2147483648"),
                               replaced("\"environment\":\"production\"", "\"environment\":\"prod\""),
                               replaced("\"installation_id\":\"ins_", "\"installation_id\":\"ins-"),
                               replaced("{\"schema_version\":1,", "{\"schema_version\":1,\"extra\":0,"),
                               replaced("\"app_id\":", "\"app_id_\":")}) {
    EXPECT_EQ(message(b), "JSON does not match its schema") << b.substr(0, 80);
  }
}

TEST_F(ContractTest, RangeEdges) {
  struct Case {
    std::int64_t refresh, stale, version;
    std::string_view message;
  };
  // Each failing row keeps its other values in range. For example, 86,401 is paired with the
  // largest staleness, so only the refresh rule can fail.
  const Case cases[] = {
      {60, 60, 1, ""},
      {86'400, 604'800, 1, ""},
      {86'401, 604'800, 1, "SDK config refresh interval is outside the supported range"},
      {120, 119, 1, "SDK config maximum staleness is outside the supported range"},
      {60, 60, -5, "SDK config version must be positive"},
      {60, 60, 2'147'483'647, ""},
  };
  for (const Case& c : cases) {
    ConfigSpec s = spec_;
    s.refresh_after_seconds = c.refresh;
    s.max_stale_seconds = c.stale;
    s.config_version = c.version;
    EXPECT_EQ(message(valid(s)), c.message) << c.refresh << " " << c.stale << " " << c.version;
  }
}

TEST_F(ContractTest, ModuleListEdges) {
  // 100 modules pass, 101 fail.
  ConfigSpec s = spec_;
  // The generated names are all different, so the list grows without breaking the uniqueness rule.
  for (int i = 0; s.modules.size() < 100; ++i) s.modules.push_back(ModuleSpec{.name = "x" + std::to_string(i)});
  EXPECT_EQ(message(valid(s)), "");
  s.modules.push_back(ModuleSpec{.name = "x-last"});
  EXPECT_EQ(message(valid(s)), "SDK config module count is invalid");

  // Basis points: true with 0 or 10,001 fails; 10,000 puts every bucket in.
  for (const std::int32_t bp : {0, 10'001}) {
    // Starting again from the fixture's spec drops the added modules, so the count rule cannot
    // hide the one under test.
    s = spec_;
    s.modules[4].basis_points = bp;
    EXPECT_EQ(message(valid(s)), "SDK config rule and rollout basis points are inconsistent") << bp;
  }
  // With the sdk module out of rollout (basis 1 and a bucket above 0), nothing may be on.
  s = spec_;
  s.modules[0].basis_points = 1;
  // With 1 basis point only bucket 0 is in. If this installation's "sdk" bucket were 0, the module
  // would stay on and the expectations below would not apply.
  if (testing::openssl_rollout_bucket(s.installation_id, "sdk") > 0) {
    EXPECT_EQ(message(valid(s)), "");
    EXPECT_FALSE(last_->modules[1].enabled);
    // Forces the flag on against the rules, so the document contradicts what step 14 works out.
    s.modules[1].enabled = true;
    EXPECT_EQ(message(valid(s)), "SDK config module resolution is inconsistent");
  }
  // A module name of 64 bytes passes, 65 fails; a negative bucket is out of range.
  s = spec_;
  // One letter and 63 dots make exactly 64 bytes; after the first letter, punctuation alone is
  // enough.
  s.modules.push_back(ModuleSpec{.name = "m" + std::string(63, '.')});
  EXPECT_EQ(message(valid(s)), "");
  s.modules.back().name += "_";
  EXPECT_EQ(message(valid(s)), "SDK config module name is invalid");
  s = spec_;
  // The range is tested before the bucket is recomputed, so -1 gets the range message and not the
  // mismatch one.
  s.modules[4].bucket = -1;
  EXPECT_EQ(message(valid(s)), "SDK config rollout bucket must be in 0..9999");
  // Another installation's document passes the contract but not the binding.
  s = testing::config_spec_for(testing::test_binding(testing::kOtherInstallationId));
  // The buckets fit the installation named in the document, so the contract holds; only the
  // comparison with this device's binding shows that it belongs elsewhere.
  ASSERT_EQ(message(valid(s)), "");
  EXPECT_EQ(failure_text(config_binding_matches_config(binding_, *last_)), "SDK config binding does not match");
}

TEST_F(ContractTest, RolloutBucketAndFingerprintMatchOpenSsl) {
  WindowsSdkConfig c;
  // The bucket depends on no other configuration field, so the rest can keep their defaults.
  c.installation_id = std::string(testing::kTestInstallationId);
  for (const std::string_view name : {"sdk", "referrals", "feature.extra", "a"}) {
    EXPECT_EQ(*config_rollout_bucket(crypto_, c, name), testing::openssl_rollout_bucket(c.installation_id, name));
  }
  // The name starts with a digit, so it is refused before any hashing.
  EXPECT_EQ(failure_text(config_rollout_bucket(crypto_, c, "9x")), "SDK config module name is invalid");

  // Guards the explicit length in the label's definition: built from the literal alone, the view
  // would stop at the zero byte and have 22 characters.
  EXPECT_EQ(kAppKeyFingerprintLabel.size(), 23u);
  const Checked<std::string> fp = config_app_key_fingerprint(crypto_, testing::kTestAppKey);
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, testing::openssl_app_key_fingerprint(testing::kTestAppKey));
  EXPECT_EQ(fp->size(), 43u);
  EXPECT_EQ(failure_text(config_app_key_fingerprint(crypto_, std::string(129, 'k'))), "public app key is invalid");
  EXPECT_TRUE(config_app_key_fingerprint(crypto_, std::string(128, 'k')));
}

TEST(ConfigRules, AppIdAndOrigin) {
  // The parts are 127 characters each, and with the dot they reach the limit exactly. The length
  // limit applies to the whole ID, not to a part.
  EXPECT_TRUE(config_check_app_id("a" + std::string(126, 'b') + ".c" + std::string(126, 'd')));  // 255 bytes
  EXPECT_FALSE(config_check_app_id("a" + std::string(127, 'b') + ".c" + std::string(126, 'd')));
  for (const std::string_view bad : {"nodot", "a..b", ".a.b", "a.b.", "a.1b", "a.b-c"}) {
    EXPECT_FALSE(config_check_app_id(bad)) << bad;
  }
  // Upper case is allowed here, unlike in an origin.
  EXPECT_TRUE(config_check_app_id("com.Example.app_2"));

  struct Case {
    std::string_view origin;
    bool ok;
  };
  // Ports and bracketed IPv6 literals pass because ":", "[" and "]" are not among the refused
  // characters, while even a lone trailing slash fails.
  const Case cases[] = {{"https://api.example.test", true}, {"http://127.0.0.1:8080", true},
                        {"https://API.example.test", false}, {"https://api.example.test/", false},
                        {"https://", false},                 {"ftp://a", false},
                        {"https://u@a", false},              {"https://a?b", false},
                        {"https://a#b", false},              {"https://a\\b", false},
                        {"https://a b", false},              {"https://[::1]:443", true}};
  for (const Case& c : cases) EXPECT_EQ(config_check_origin(c.origin), c.ok) << c.origin;
}

TEST(ConfigRules, BindingChecksInOrder) {
  const SdkConfigBinding good = testing::test_binding();
  EXPECT_TRUE(config_check_binding(good));
  struct Case {
    void (*edit)(SdkConfigBinding&);
    std::string_view message;
  };
  // The first case breaks both the generation and a digest, and the generation message shows which
  // is tested first. Adding "A" makes a digest of 44 characters, and "+" belongs to standard
  // base64 but not to base64url.
  const Case cases[] = {
      {[](SdkConfigBinding& b) { b.bootstrap_generation = ""; b.key_thumbprint = ""; },
       "SDK config binding generation is invalid"},
      {[](SdkConfigBinding& b) { b.key_thumbprint += "A"; }, "SDK config binding digests are invalid"},
      {[](SdkConfigBinding& b) { b.public_app_key_fingerprint[0] = '+'; }, "SDK config binding digests are invalid"},
      {[](SdkConfigBinding& b) { b.app_variant_id = std::string(129, 'v'); },
       "SDK config binding scope identifiers are invalid"},
      {[](SdkConfigBinding& b) { b.app_id = "a"; }, "SDK config binding app ID is invalid"},
      {[](SdkConfigBinding& b) { b.server_origin = "https://Api.test"; }, "SDK config binding server origin is invalid"},
  };
  for (const Case& c : cases) {
    SdkConfigBinding b = good;
    c.edit(b);
    EXPECT_EQ(failure_text(config_check_binding(b)), c.message);
  }
  std::string json;
  config_binding_write_json(good, json);
  EXPECT_TRUE(json.starts_with("{\"installation_id\":\"ins_0123"));
  // The adjacent members show both the declaration order and the absence of whitespace.
  EXPECT_NE(json.find("\"environment\":\"production\",\"app_id\""), std::string::npos);
  EXPECT_TRUE(json.ends_with("\"server_origin\":\"https://api.norvale.test\"}"));
  SdkConfigBinding other = good;
  // The origin is not compared by config_binding_matches_config, so this difference is visible
  // only to full equality.
  other.server_origin = "https://other.test";
  EXPECT_FALSE(config_binding_equal(good, other));
  EXPECT_TRUE(config_binding_equal(good, good));
}

}  // namespace
}  // namespace mivo
