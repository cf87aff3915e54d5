/*
 * Tests the decision reader, its checks, the writers and the equality rules. Most tests start from
 * minimal_decision() or full() and change one thing, so both must stay valid decisions for a
 * failure to point at that change. Refusals are compared by exact sentence or by the whole
 * RequestFailure with its status. The written form is held to literal bytes for two fixed
 * decisions and to the test library's own JSON for randomly generated ones.
 */
#include "mivo/core/referral/attribution_decision.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>

#include "mivo/core/referral/referral_status.h"
#include "mivo/testing/referral_documents.h"

namespace mivo {
namespace {

using testing::DecisionBreak;
using testing::DocForm;
using testing::KindForm;

// 64 characters with both a letter and digits. It starts with a letter so that a test can replace
// just that one with a capital.
const std::string kHash = std::string(32, 'a') + std::string(32, '0');

// Leaves reason and disposition absent, so the written form has neither member.
Candidate candidate(std::int64_t receipt = 1) {
  return Candidate{.kind = CandidateKind::link, .parent_installation_id = "ins_" + std::string(32, '1'),
                   .occurred_at = "2024-01-01T00:00:00Z", .receipt_sequence = receipt, .valid = true};
}

// Sets what the checks and the reader require and leaves the optionals absent and the list empty.
// The two versions differ, so writing one in place of the other would show in the golden bytes.
AttributionDecision minimal_decision() {
  AttributionDecision d;
  d.installation_id = "ins_0123456789abcdef0123456789abcdef";
  d.evidence = "code";
  d.decided_at = "2024-05-01T10:00:00Z";
  d.reason = "first_touch";
  d.decision_hash = kHash;
  d.policy_version = 1;
  d.config_version = 2;
  return d;
}

// Has every optional member of the decision present. The receipts run 7 then 3, so a reader or
// writer that sorted candidates would be caught.
AttributionDecision full() {
  AttributionDecision d = minimal_decision();
  d.parent_installation_id = "ins_fedcba9876543210fedcba9876543210";
  d.corrected = true;
  Candidate c = candidate(7);
  c.kind = CandidateKind::pairing;
  // Present but empty, unlike the second candidate's absent reason; the written text and equality
  // must keep the two apart.
  c.reason = "";
  c.disposition = "kept";
  d.candidates = {c, candidate(3)};
  // earliest_future_at is set although future_count is 0: the checks look at the counts' signs
  // only and do not relate them to the times.
  d.candidate_summary = {.expired_count = 1, .latest_expired_at = "2024-04-01T00:00:00Z", .future_count = 0,
                         .earliest_future_at = "2024-06-01T00:00:00Z"};
  d.correction_of_decision_hash = std::string(64, 'f');
  d.post_decision_candidate_trace = PostDecisionCandidateTrace{.candidates = {candidate(9)}, .total_count = 2,
                                                               .omitted_count = 1};
  return d;
}

// Most rows break two rules at once, and the expected sentence is that of the check that runs
// first.
struct OrderCase {
  std::string name;
  std::vector<DecisionBreak> breaks;  // the first one decides
  std::string_view want;
};

TEST(AttributionDecision, ValidationOrder) {
  using B = DecisionBreak;
  const OrderCase cases[] = {
      {"too many, bad hash", {B::too_many_candidates, B::bad_hash}, "decision candidate count must not exceed 64"},
      {"receipt, summary", {B::receipt_not_positive, B::negative_summary}, "candidate receipt sequence must be positive"},
      {"summary, hash", {B::negative_summary, B::bad_hash}, "candidate summary counts must be nonnegative"},
      {"hash, correction", {B::bad_hash, B::bad_correction_hash}, "decision hash must be lowercase SHA-256 hex"},
      {"correction, version", {B::bad_correction_hash, B::version_not_positive},
       "corrected decision hash must be lowercase SHA-256 hex"},
      {"version, trace", {B::version_not_positive, B::trace_invalid}, "decision versions must be positive"},
      {"trace, trace receipt", {B::trace_invalid, B::trace_receipt_not_positive}, "post-decision candidate trace is invalid"},
      {"trace receipt", {B::trace_receipt_not_positive}, "candidate receipt sequence must be positive"},
  };
  for (const OrderCase& c : cases) {
    // A fresh decision for each row, so breaks do not carry over from the row before.
    AttributionDecision d = full();
    // Applied last to first, so that an earlier break never hides a later one's setup.
    for (auto it = c.breaks.rbegin(); it != c.breaks.rend(); ++it) testing::break_decision(d, *it);
    EXPECT_EQ(failure_text(validate_attribution_decision(d)), c.want) << c.name;
  }
}

TEST(AttributionDecision, ValidationEdges) {
  EXPECT_TRUE(validate_attribution_decision(minimal_decision()).ok());
  EXPECT_TRUE(validate_attribution_decision(full()).ok());
  AttributionDecision d = minimal_decision();
  // 64 candidates is the largest accepted list. Breaking only the last one below shows that the
  // check reaches the end.
  d.candidates.assign(64, candidate());
  EXPECT_TRUE(validate_attribution_decision(d).ok());
  d.candidates[63].receipt_sequence = -1;
  EXPECT_EQ(failure_text(validate_attribution_decision(d)), "candidate receipt sequence must be positive");
  // The three hashes have 63 characters, 65 characters, and 64 with a capital A, so each breaks
  // one condition alone.
  for (const std::string& hash : {kHash.substr(1), kHash + "a", "A" + kHash.substr(1)}) {
    d = minimal_decision();
    d.decision_hash = hash;
    EXPECT_EQ(failure_text(validate_attribution_decision(d)), "decision hash must be lowercase SHA-256 hex") << hash;
  }
  d = minimal_decision();
  // A correction hash is accepted even when the decision is not marked as corrected.
  d.corrected = false;
  d.correction_of_decision_hash = kHash;
  EXPECT_TRUE(validate_attribution_decision(d).ok());
  // d still holds its valid correction hash here, so the check gets past the hashes and stops at
  // the version.
  d.policy_version = 0;
  EXPECT_EQ(failure_text(validate_attribution_decision(d)), "decision versions must be positive");
  d = minimal_decision();
  // An empty trace list is valid as long as total_count is at least 1.
  d.post_decision_candidate_trace = PostDecisionCandidateTrace{.total_count = 1};
  EXPECT_TRUE(validate_attribution_decision(d).ok());
  // One more than the limit. total_count stays valid, so the list size alone causes the refusal.
  d.post_decision_candidate_trace->candidates.assign(65, candidate());
  EXPECT_EQ(failure_text(validate_attribution_decision(d)), "post-decision candidate trace is invalid");
  // Only omitted_count is out of range here; the total and the empty list would pass.
  d.post_decision_candidate_trace = PostDecisionCandidateTrace{.total_count = 1, .omitted_count = -1};
  EXPECT_EQ(failure_text(validate_attribution_decision(d)), "post-decision candidate trace is invalid");
}

HttpResponse answer(std::string_view body, std::uint16_t status = 200) {
  HttpResponse r;
  r.status = status;
  r.body.assign(body.begin(), body.end());
  return r;
}

// get_if gives null when the variant holds a decision, so that counts as not refused. Comparing
// the whole RequestFailure covers the code, the status and the final false, which stands for not
// retryable.
bool refused_with_status(const std::variant<AttributionDecision, RequestFailure>& got, std::uint16_t status) {
  const auto* f = std::get_if<RequestFailure>(&got);
  return f != nullptr && *f == RequestFailure{"invalid_response", status, false};
}

// Replaces the first occurrence of `from` in the decision's object form.
std::string edited(const AttributionDecision& d, std::string_view from, std::string_view to) {
  // dump() without arguments writes no spaces, so the search texts must be compact too.
  std::string text = testing::decision_json(d).dump();
  const std::size_t at = text.find(from);
  // Reports a search text that no longer occurs; otherwise the row would go on with an unedited
  // document. The guard on the next line is still needed, because replace at npos throws.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each body in the table must already fail in the decoder, before the value checks, and must then
// come out of parse_decision_response as the general failure.
TEST(AttributionDecision, ReadingFailures) {
  const AttributionDecision f = full();
  // Since edited() changes the first occurrence, the choice of base decision matters: the list row
  // needs the empty list of the minimal one. The policy row uses 2147483648, one above the largest
  // 32-bit signed value.
  const struct {
    std::string name, body;
  } cases[] = {
      {"unknown member", edited(f, "\"evidence\"", "\"evidences\"")},
      {"missing reason", edited(minimal_decision(), R"("reason":"first_touch",)", "")},
      {"upper-case installation ID", edited(f, "ins_0123456789abcdef", "ins_0123456789ABCDEF")},
      {"upper-case parent", edited(f, "ins_fedcba", "ins_FEDCBA")},
      {"upper-case candidate parent", edited(f, "ins_1111", "ins_1A11")},
      {"capital kind", edited(f, "\"pairing\"", "\"Pairing\"")},
      {"policy beyond 32 bits", edited(f, "\"policy_version\":1", "\"policy_version\":2147483648")},
      {"receipt as fraction", edited(f, "\"receipt_sequence\":7", "\"receipt_sequence\":7.0")},
      {"corrected as text", edited(f, "\"corrected\":true", "\"corrected\":\"true\"")},
      {"candidates as object", edited(minimal_decision(), "\"candidates\":[]", "\"candidates\":{}")},
      {"summary unknown member", edited(f, "\"future_count\"", "\"futures\"")},
      {"trace missing total", edited(f, "\"total_count\":2,", "")},
      {"array of ten", [&] {
         testing::OrderedJson a = testing::decision_json(minimal_decision(), DocForm::array);
         // The shortest valid array has eleven elements and ends with config_version, so dropping
         // the last one removes a required member.
         a.erase(a.size() - 1);
         return a.dump();
       }()},
      {"array of fourteen", [&] {
         testing::OrderedJson a = testing::decision_json(f, DocForm::array);
         // A full array has thirteen elements. The added null is refused because no member belongs
         // to a fourteenth place.
         a.push_back(nullptr);
         return a.dump();
       }()},
      {"summary array of two", [&] {
         testing::OrderedJson a = testing::decision_json(minimal_decision(), DocForm::array);
         // Index 7 is candidate_summary, counting the null that holds the place of the absent
         // parent. Its own third member, future_count, is required, so two elements are too few.
         a[7] = testing::OrderedJson::array({0, nullptr});
         return a.dump();
       }()},
      {"required member as null", edited(minimal_decision(), "\"evidence\":\"code\"", "\"evidence\":null")},
      {"not a document", "\"decision\""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(json_decode_attribution_decision(c.body).ok()) << c.name << ": " << c.body;
    EXPECT_TRUE(refused_with_status(parse_decision_response(answer(c.body, 200)), 200)) << c.name;
  }
  // Read, then refused by the checks: still the same request failure.
  AttributionDecision negative = full();
  // -1 fits the 32-bit member, so decoding succeeds and only the value check refuses it. The
  // status 201 shows that the answer's own status is passed on.
  negative.candidate_summary.expired_count = -1;
  const std::string text = testing::decision_json(negative).dump();
  EXPECT_TRUE(json_decode_attribution_decision(text).ok());
  EXPECT_TRUE(refused_with_status(parse_decision_response(answer(text, 201)), 201));
}

TEST(AttributionDecision, ParseDecisionResponseSizeBound) {
  const std::string body = testing::decision_json(full()).dump();
  // Spaces after the document are allowed in JSON, so padding reaches exactly 1,048,576 bytes
  // without changing the content. One more space below makes the same document too large.
  std::string at_limit = body + std::string(1'048'576 - body.size(), ' ');
  const auto got = parse_decision_response(answer(at_limit));
  ASSERT_TRUE(std::holds_alternative<AttributionDecision>(got));
  EXPECT_TRUE(attribution_decision_equal(std::get<AttributionDecision>(got), full()));
  EXPECT_TRUE(refused_with_status(parse_decision_response(answer(at_limit + " ", 200)), 200));
  // Too large is refused before a byte is read, even when the bytes are not JSON.
  EXPECT_TRUE(refused_with_status(parse_decision_response(answer(std::string(1'048'577, '\xff'), 202)), 202));
}

TEST(AttributionDecision, ArrayFormsAndOptionalNulls) {
  // Two document forms, two spellings of the candidate kind and two decisions give eight
  // documents, each of which must read back equal to its source. The kind spelling matters only
  // for full(), as the minimal decision has no candidates.
  for (const DocForm form : {DocForm::object, DocForm::array}) {
    for (const KindForm kind_form : {KindForm::name, KindForm::tagged}) {
      for (const AttributionDecision& d : {minimal_decision(), full()}) {
        const std::string text = testing::decision_json(d, form, kind_form).dump();
        const Checked<AttributionDecision> got = json_decode_attribution_decision(text);
        ASSERT_TRUE(got.ok()) << text;
        EXPECT_TRUE(attribution_decision_equal(*got, d)) << text;
      }
    }
  }
  // Minimal array: eleven elements; optionals given as null read as absent.
  EXPECT_EQ(testing::decision_json(minimal_decision(), DocForm::array).size(), 11U);
  // Puts an explicit null in front of evidence. A null optional must read the same as one left
  // out, whereas a null for a required member is refused in ReadingFailures.
  const std::string nulls = edited(minimal_decision(), "\"evidence\"", "\"parent_installation_id\":null,\"evidence\"");
  const Checked<AttributionDecision> got = json_decode_attribution_decision(nulls);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->parent_installation_id.has_value());
}

TEST(AttributionDecision, Equality) {
  const AttributionDecision base = full();
  EXPECT_TRUE(attribution_decision_equal(base, full()));
  std::vector<std::pair<std::string, AttributionDecision>> different;
  // Copies base and applies one change, so each entry differs from base in a single place.
  const auto vary = [&](std::string name, auto change) {
    AttributionDecision d = base;
    change(d);
    different.emplace_back(std::move(name), std::move(d));
  };
  vary("candidate order", [](AttributionDecision& d) { std::swap(d.candidates[0], d.candidates[1]); });
  // The first candidate's reason is an empty string in full(), so reset() changes it from empty to
  // absent.
  vary("absent reason vs empty", [](AttributionDecision& d) { d.candidates[0].reason.reset(); });
  vary("disposition", [](AttributionDecision& d) { d.candidates[0].disposition = "Kept"; });
  vary("kind", [](AttributionDecision& d) { d.candidates[1].kind = CandidateKind::qr; });
  vary("fewer candidates", [](AttributionDecision& d) { d.candidates.pop_back(); });
  vary("no parent", [](AttributionDecision& d) { d.parent_installation_id.reset(); });
  vary("corrected", [](AttributionDecision& d) { d.corrected = false; });
  vary("summary time", [](AttributionDecision& d) { d.candidate_summary.latest_expired_at.reset(); });
  vary("no correction hash", [](AttributionDecision& d) { d.correction_of_decision_hash.reset(); });
  vary("no trace", [](AttributionDecision& d) { d.post_decision_candidate_trace.reset(); });
  vary("trace candidate", [](AttributionDecision& d) { d.post_decision_candidate_trace->candidates[0].valid = false; });
  vary("trace omitted", [](AttributionDecision& d) { d.post_decision_candidate_trace->omitted_count = 0; });
  vary("config version", [](AttributionDecision& d) { d.config_version = 3; });
  vary("decided at", [](AttributionDecision& d) { d.decided_at += " "; });
  // Compared in both directions, because std::equal is driven by the length of its first list;
  // with fewer candidates, either side may be the shorter one.
  for (const auto& [name, d] : different) {
    EXPECT_FALSE(attribution_decision_equal(base, d)) << name;
    EXPECT_FALSE(attribution_decision_equal(d, base)) << name;
  }
  // base has two candidates and the other list one. With n = 1 only the first pair is compared,
  // and the differing sizes do not matter.
  EXPECT_TRUE(candidates_equal(base.candidates, {base.candidates[0]}, 1));
  EXPECT_FALSE(candidates_equal(base.candidates, {base.candidates[1]}, 1));
}

TEST(AttributionDecision, RoundTripOfGeneratedDecisions) {
  const std::uint64_t seed = std::random_device{}();
  // The seed is random for each run, so a failure prints it; putting that number in place of the
  // random one repeats the same decisions.
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::ReferralDocumentGenerator gen(seed);
  for (unsigned i = 0; i < 200; ++i) {
    // The argument cycles through 0 to 15: 200 rounds give twelve full cycles and eight more.
    const AttributionDecision d = gen.decision(i % 16);
    ASSERT_TRUE(validate_attribution_decision(d).ok());
    std::string out;
    attribution_decision_write_json(d, out);
    // Searches the whole text, strings included, so the generated values themselves must not
    // contain this word.
    EXPECT_EQ(out.find("null"), std::string::npos) << out;
    const Checked<AttributionDecision> back = json_decode_attribution_decision(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_TRUE(attribution_decision_equal(*back, d)) << out;
    // The library's writer and the independent generator agree byte for byte.
    EXPECT_EQ(out, testing::decision_json(d).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)) << out;
  }
  std::string out;
  attribution_decision_write_json(minimal_decision(), out);
  // Of the thirteen members three are optional and absent here, which leaves ten.
  EXPECT_EQ(json_parse_value(out)->size(), 10U);
}

// Compares with literal text, so a change in member order, spacing or the handling of absent
// members fails here. False flags, zero counts and empty lists are still written.
TEST(AttributionDecision, GoldenBytes) {
  std::string out;
  attribution_decision_write_json(minimal_decision(), out);
  EXPECT_EQ(out,
            R"({"installation_id":"ins_0123456789abcdef0123456789abcdef","evidence":"code",)"
            R"("decided_at":"2024-05-01T10:00:00Z","corrected":false,"reason":"first_touch","candidates":[],)"
            R"("candidate_summary":{"expired_count":0,"future_count":0},"decision_hash":")" + kHash +
                R"(","policy_version":1,"config_version":2})");
  // The string is reused, so the minimal document has to go before the full one is compared.
  out.clear();
  attribution_decision_write_json(full(), out);
  // The common start of the two link candidates, up to the receipt. The expected text uses it once
  // with receipt 3 in the list and once with receipt 9 in the trace.
  const std::string c1 = R"({"kind":"link","parent_installation_id":"ins_11111111111111111111111111111111","occurred_at":"2024-01-01T00:00:00Z",)";
  EXPECT_EQ(out,
            R"({"installation_id":"ins_0123456789abcdef0123456789abcdef",)"
            R"("parent_installation_id":"ins_fedcba9876543210fedcba9876543210","evidence":"code",)"
            R"("decided_at":"2024-05-01T10:00:00Z","corrected":true,"reason":"first_touch","candidates":[)"
            R"({"kind":"pairing","parent_installation_id":"ins_11111111111111111111111111111111","occurred_at":"2024-01-01T00:00:00Z",)"
            R"("receipt_sequence":7,"valid":true,"reason":"","disposition":"kept"},)" +
                c1 + R"("receipt_sequence":3,"valid":true}],)"
                     R"("candidate_summary":{"expired_count":1,"latest_expired_at":"2024-04-01T00:00:00Z",)"
                     R"("future_count":0,"earliest_future_at":"2024-06-01T00:00:00Z"},"decision_hash":")" +
                kHash + R"(","policy_version":1,"config_version":2,"correction_of_decision_hash":")" +
                std::string(64, 'f') + R"(","post_decision_candidate_trace":{"candidates":[)" + c1 +
                R"("receipt_sequence":9,"valid":true}],"total_count":2,"omitted_count":1}})");

  // The referral status writer's hook is this writer.
  ReferralStatus status;
  status.decision = minimal_decision();
  std::string with_hook, without;
  ASSERT_TRUE(write_referral_status(status, with_hook).ok());
  attribution_decision_write_json(minimal_decision(), without);
  // Looks for the decision as a part of the status text, so the status document's other members do
  // not affect the result.
  EXPECT_NE(with_hook.find("\"decision\":" + without), std::string::npos);
}

// The fraction is written with 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing:
// 123,400,000 ns needs four digits and so gets six.
TEST(AttributionDecision, ActivationBody) {
  const std::int64_t s = 1'714'557'600;  // 2024-05-01T10:00:00Z
  const struct {
    std::uint32_t nanos;
    std::string_view time;
  } cases[] = {{0, "2024-05-01T10:00:00Z"},
               {120'000'000, "2024-05-01T10:00:00.120Z"},
               {123'400'000, "2024-05-01T10:00:00.123400Z"},
               {123'456'789, "2024-05-01T10:00:00.123456789Z"}};
  for (const auto& c : cases) {
    EXPECT_EQ(activation_request_body("ins_0123456789abcdef0123456789abcdef", *UtcInstant::make(s, c.nanos)),
              R"({"installation_id":"ins_0123456789abcdef0123456789abcdef","activated_at":")" + std::string(c.time) +
                  "\"}");
  }
  // The quote must come out escaped, and an ID of the wrong form is written all the same. The zero
  // instant covers the start of the Unix epoch.
  EXPECT_EQ(activation_request_body("a\"b", *UtcInstant::make(0, 0)),
            R"({"installation_id":"a\"b","activated_at":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace mivo
