/*
 * Pins the exact JSON text of the referral writers, reads status texts back, and tables the
 * accepted and refused inputs of the readers and of policy_progress_integer. The status tests
 * build a record, write it with a chosen decision hook, compare the text byte for byte and expect
 * the reading to give an equal record. validate_referral_status is not called directly here, and
 * several records and texts would not pass it, so these cases show what the readers alone accept.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/referral/referral_status.h"
#include "mivo/core/wire/writer.h"
#include "mivo/testing/wire/read_both.h"

namespace mivo {
namespace {

const std::string kStatusIns = "ins_0123456789abcdef0123456789abcdef";

// The lowest numbers that validate_referral_status accepts: no children, one required child and
// both versions at 1. The optional members stay absent, and tests add what they need to the
// returned copy.
ReferralStatus minimal_status() {
  return {.installation_id = kStatusIns, .direct_children = 0, .active_direct_children = 0, .required_direct_children = 1,
          .state = QualificationState::unqualified, .policy_version = 1, .state_version = 1};
}

// Fits write_record to the hook's signature, which returns a Checked<void>; this hook reports no
// failure of its own.
Checked<void> decision_as_record(wire::JsonWriter& w, const AttributionDecision& d) {
  wire::write_record(w, d);
  return {};
}

// Fails without writing a value, so the status writer stops right after the "decision" key.
Checked<void> failing_decision(wire::JsonWriter&, const AttributionDecision&) {
  return Failure{"decision candidate count must not exceed 64"};
}

TEST(ReferralStatus, MinimalHasSevenMembers) {
  std::string out;
  // The null hook is no error here, because the status has no decision and the writer asks for the
  // hook only when there is one.
  ASSERT_TRUE(write_referral_status(minimal_status(), out, nullptr).ok());
  EXPECT_EQ(out, R"({"installation_id":")" + kIns +
                     R"(","direct_children":0,"active_direct_children":0,"required_direct_children":1,"state":"unqualified","policy_version":1,"state_version":1})");
  const std::optional<ReferralStatus> back = testing::read_both<ReferralStatus>(out, "minimal");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, minimal_status());
}

TEST(ReferralStatus, FullThroughTheDecisionHook) {
  ReferralStatus s = minimal_status();
  s.parent_installation_id = "ins_ffffffffffffffffffffffffffffffff";
  s.state = QualificationState::grace;
  s.grace_deadline = "2030-01-01T00:00:00Z";
  // This is 2^53 + 1, which a double can't hold and would round to 9007199254740992, so the test
  // fails if the number passes through floating point on either way.
  s.state_version = 9007199254740993;
  s.decision = AttributionDecision{.installation_id = kStatusIns, .evidence = "link", .decided_at = "t", .reason = "r",
                                   .decision_hash = std::string(64, 'a'), .policy_version = 1, .config_version = 2};
  // The row is both held and contributing, and it stands against zero direct children. The
  // validator would refuse both; writing and reading carry them unchanged.
  s.anonymous_direct_children = AnonymousDirectChildren{
      .complete = false,
      .rows = {{.row_id = "c" + std::string(43, 'A'), .activity_bucket = ActivityBucket::stale_window,
                .lifecycle_state = LifecycleState::returned, .evidence_confidence = EvidenceConfidence::high,
                .contributing = true, .held = true}}};
  s.policy_evaluation = PolicyEvaluation{.definition_sha256 = std::string(64, 'b'), .score = "12", .threshold_key = "t",
                                         .tier_key = "gold", .counters = {{"a", "1", "2"}}};
  std::string out;
  ASSERT_TRUE(write_referral_status(s, out, decision_as_record).ok());
  EXPECT_EQ(out,
            R"({"installation_id":")" + kIns +
                R"(","parent_installation_id":"ins_ffffffffffffffffffffffffffffffff","direct_children":0,"active_direct_children":0,"required_direct_children":1,"state":"grace","grace_deadline":"2030-01-01T00:00:00Z","policy_version":1,"state_version":9007199254740993,"decision":{"installation_id":")" +
                kStatusIns + R"(","evidence":"link","decided_at":"t","corrected":false,"reason":"r","candidates":[],"candidate_summary":{"expired_count":0,"future_count":0},"decision_hash":")" +
                std::string(64, 'a') +
                R"(","policy_version":1,"config_version":2},"anonymous_direct_children":{"complete":false,"rows":[{"row_id":"c)" +
                std::string(43, 'A') +
                R"(","activity_bucket":"stale_window","lifecycle_state":"returned","evidence_confidence":"high","contributing":true,"held":true}]},"policy_evaluation":{"definition_sha256":")" +
                std::string(64, 'b') + R"(","score":"12","threshold_key":"t","tier_key":"gold","counters":[{"key":"a","distinct_count":"1","weighted_score":"2"}]}})");
  const std::optional<ReferralStatus> back = testing::read_both<ReferralStatus>(out, "full");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);

  std::string partial;
  // The failure's own sentence must come through unchanged. Both calls append to the same string,
  // which keeps the unfinished text of the first; that does no harm, as only the failure is looked
  // at.
  EXPECT_EQ(failure_text(write_referral_status(s, partial, failing_decision)), "decision candidate count must not exceed 64");
  EXPECT_EQ(failure_text(write_referral_status(s, partial, nullptr)), "attribution decision writer is missing");
}

TEST(ReferralStatus, NestedWritersAndReaders) {
  std::string out;
  // An empty list is written as [] and not left out, unlike the absent optional members of a
  // status.
  write_anonymous_direct_children({.complete = false, .rows = {}}, out);
  EXPECT_EQ(out, R"({"complete":false,"rows":[]})");
  out.clear();
  // Filled by position, so the values follow the order in which the struct declares its fields.
  write_referral_state_binding({"g", "t", kStatusIns, "fam", "https://api"}, out);
  EXPECT_EQ(out, R"({"bootstrap_generation":"g","installation_key_thumbprint":"t","installation_id":")" + kIns +
                     R"(","product_family_id":"fam","server_origin":"https://api"})");

  // Ends right after the "state" key, so each case has to supply the state's value, further
  // members if any, and the closing brace.
  const std::string head = R"({"installation_id":")" + kIns +
                           R"(","direct_children":0,"active_direct_children":0,"required_direct_children":1,"policy_version":1,"state_version":1,"state":)";
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // The refused texts turn on letter case, a number where text is expected, an unlisted bucket
  // name or an extra member. Accepted are a state in object form, null for the absent parent, and
  // a row given as an array in member order. The row ID "c" is too short for the validator but
  // passes here, since its form is not a rule of the reader.
  const Case cases[] = {
      {.name = "held", .text = head + "\"held\"}", .ok = true},
      {.name = "Held", .text = head + "\"Held\"}", .ok = false},
      {.name = "object form", .text = head + R"({"qualified":null}})", .ok = true},
      {.name = "parent null", .text = head + R"("held","parent_installation_id":null})", .ok = true},
      {.name = "parent upper hex", .text = head + R"("held","parent_installation_id":"ins_0123456789ABCDEF0123456789abcdef"})", .ok = false},
      {.name = "score as number", .text = head + R"("held","policy_evaluation":{"definition_sha256":"d","score":12,"threshold_key":"t","tier_key":"k","counters":[]}})", .ok = false},
      {.name = "unknown bucket", .text = head + R"("held","anonymous_direct_children":{"complete":true,"rows":[{"row_id":"c","activity_bucket":"recent","lifecycle_state":"active","evidence_confidence":"low","contributing":false,"held":false}]}})", .ok = false},
      {.name = "row array form", .text = head + R"("held","anonymous_direct_children":{"complete":true,"rows":[["c","unknown","stale","medium",false,false]]}})", .ok = true},
      {.name = "unknown member", .text = head + R"("held","x":1})", .ok = false},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::read_both<ReferralStatus>(c.text, c.name).has_value(), c.ok) << c.name;
}

TEST(ReferralStatus, PolicyProgressInteger) {
  struct Case {
    std::string input;
    std::int64_t want;
    std::string_view failure;
  };
  constexpr std::string_view kNotCanonical = "policy progress integer is not canonical";
  // The cases sit on both sides of each limit: 9223372036854775807 is the last value to pass and
  // the next one is out of range. 9999999999999999999 still has 19 digits and fails on range,
  // while the 20-digit text fails on form.
  const Case cases[] = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"9223372036854775808", 0, "policy progress integer exceeds the supported exact range"},
      {"9999999999999999999", 0, "policy progress integer exceeds the supported exact range"},
      {"10000000000000000000", 0, kNotCanonical},
      {"01", 0, kNotCanonical},
      {"00", 0, kNotCanonical},
      {"-1", 0, kNotCanonical},
      {"+1", 0, kNotCanonical},
      {" 1", 0, kNotCanonical},
      {"1.0", 0, kNotCanonical},
      {"", 0, kNotCanonical},
  };
  for (const Case& c : cases) {
    const Checked<std::int64_t> got = policy_progress_integer(c.input);
    EXPECT_EQ(failure_text(got), c.failure) << c.input;
    // A failed result holds no value to compare, so the want of 0 in the failing rows is not
    // looked at.
    if (got) {
      EXPECT_EQ(*got, c.want) << c.input;
    }
  }
}

}  // namespace
}  // namespace mivo
