/*
 * Drives the touch claim answer reader with handwritten and generated JSON and compares the exact
 * failure text, so both the rules and the order in which they apply are pinned. Small builders at
 * the top assemble bodies from raw JSON fragments, which lets a row put a wrong type or an
 * out-of-range number in one place and keep the rest valid. Later tests look at the accepted
 * values, the schema 2 forms, the per-part converters and the mapping to a request failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/referral/touch_claim_response.h"
#include "mivo/testing/referral_documents.h"

namespace mivo {
namespace {

const std::string kClaimHex = "0123456789abcdef0123456789abcdef";
const std::string kClaimIns = "ins_" + kClaimHex;
const std::string kClaimPcm = "pcm_" + kClaimHex;
// The parameters are written b before a on purpose; AcceptedResults compares them with a map
// listed a first.
const std::string kRoute = R"({"delivery_id":"rte_)" + kHex + kHex + R"(","name":"open","parameters":{"b":"2","a":"1"}})";

// The receipt is passed as text so that a row can write a number no 64-bit integer holds. The
// optional `reason` and `disposition` are left out, so each use also shows that an object
// candidate may lack them.
std::string candidate_json(std::string_view kind = "link", std::string_view receipt = "1", bool valid = true) {
  return R"({"kind":")" + std::string(kind) + R"(","parent_installation_id":")" + kIns +
         R"(","occurred_at":"2024-01-01T00:00:00Z","receipt_sequence":)" + std::string(receipt) +
         R"(,"valid":)" + (valid ? "true" : "false") + "}";
}
// The null members are spelled out because schema 4 wants all four acquisition members present;
// leaving out `campaign_id` is refused.
const std::string kAcquisition = R"({"source":"s","medium":"m","campaign":null,"campaign_id":null})";
// A binding that passes the paid rules. The rows that need a faulty binding write their own
// instead of changing this one.
const std::string kPaid = R"({"paid_network_id":"pnw_)" + kHex + R"(","paid_campaign_id":")" + kPcm +
                          R"(","payable_event_names":["purchase"],"conversion_window_expires_at":"2030-01-01T00:00:00Z"})";

// A wrapper body; schema 4 bodies get the `acquisition` member.
std::string wrapper(int version, std::string_view kind, std::string_view cand, std::string_view route,
                    std::string_view paid, std::string_view acquisition = "") {
  // The parts are inserted as raw JSON, so a caller passes "null" for an absent part, or an array
  // to try the positional form. Quotes are added around the touch kind only.
  std::string s = R"({"schema_version":)" + std::to_string(version) + R"(,"touch_kind":")" + std::string(kind) +
                  R"(","candidate":)" + std::string(cand) + R"(,"safe_route":)" + std::string(route) + R"(,"paid":)" +
                  std::string(paid);
  // An empty argument leaves the member out, while "null" writes it as null. The difference
  // matters: schema 3 refuses the member even as null, and schema 4 refuses both its absence and a
  // null.
  if (!acquisition.empty()) s += R"(,"acquisition":)" + std::string(acquisition);
  return s + "}";
}

// One body, the schema it is read as and the expected failure text. The schema is separate from
// the version inside the body, so the two can be made to disagree.
struct Case {
  std::string name;
  ClaimResponseSchema schema;
  std::string body;
  std::string_view want;  // empty: accepted
};

// The rows follow the reader's steps: the bounded frame, the exact members, the typed reading, the
// version, then the content rules. Several bodies break a later rule as well, and the expected
// text shows which step speaks first.
TEST(TouchClaimResponse, StepsInOrder) {
  using S = ClaimResponseSchema;
  const std::string v4ok = wrapper(4, "referral", candidate_json(), kRoute, "null", kAcquisition);
  std::string max_body = v4ok;
  // Trailing spaces pad the valid body to exactly 1,048,576 bytes. Whitespace after the value is
  // allowed, so this body is accepted, and the row that adds one more space can fail on nothing
  // but the size.
  max_body.append((1 << 20) - max_body.size(), ' ');
  // Candidate arrays show the positional rule: the first five places are required and the last two
  // optional, so lengths 5, 6 and 7 are accepted while 4 and 8 are refused. The time "t" in those
  // rows is accepted, so reading does not check the form of `occurred_at`, whereas an upper-case
  // digit in the parent ID fails at the typed reading. The receipt 9223372036854775808 is one
  // above the largest signed 64-bit integer and fails there too, before the positive-receipt rule
  // can apply.
  const Case cases[] = {
      {.name = "schema 4 referral", .schema = S::schema_4, .body = v4ok, .want = ""},
      {.name = "exactly 1 MiB", .schema = S::schema_4, .body = max_body, .want = ""},
      {.name = "1 MiB and a byte", .schema = S::schema_4, .body = max_body + " ", .want = "JSON document exceeds its size limit"},
      {.name = "not UTF-8", .schema = S::schema_4, .body = "\"\xC0\"", .want = "JSON is not UTF-8"},
      {.name = "duplicate member", .schema = S::schema_4, .body = R"({"paid":null,"paid":null})",
       .want = "duplicate JSON object member"},
      {.name = "trailing content", .schema = S::schema_4, .body = v4ok + " {}", .want = "trailing JSON content"},
      {.name = "lone surrogate", .schema = S::schema_4, .body = R"({"x":"\ud800"})", .want = "JSON does not match its schema"},
      {.name = "1e400", .schema = S::schema_3, .body = R"({"x":1e400})", .want = "JSON does not match its schema"},
      {.name = "array form", .schema = S::schema_4,
       .body = "[4,\"referral\"," + candidate_json() + ",null,null," + kAcquisition + "]",
       .want = "touch claim response members are not exact"},
      {.name = "schema 3 with acquisition null", .schema = S::schema_3,
       .body = wrapper(3, "referral", candidate_json(), "null", "null", "null"),
       .want = "touch claim response members are not exact"},
      {.name = "schema 4 without acquisition", .schema = S::schema_4,
       .body = wrapper(4, "referral", candidate_json(), "null", "null"), .want = "touch claim response members are not exact"},
      {.name = "schema 4 acquisition null", .schema = S::schema_4,
       .body = wrapper(4, "referral", candidate_json(), "null", "null", "null"),
       .want = "touch claim acquisition members are not exact"},
      {.name = "schema 4 acquisition lacks campaign_id", .schema = S::schema_4,
       .body = wrapper(4, "referral", candidate_json(), "null", "null", R"({"source":"s","medium":"m","campaign":null})"),
       .want = "touch claim acquisition members are not exact"},
      {.name = "schema 4 acquisition as array", .schema = S::schema_4,
       .body = wrapper(4, "referral", candidate_json(), "null", "null", R"(["s","m",null,null])"),
       .want = "touch claim acquisition members are not exact"},
      {.name = "schema 3 body with version 4", .schema = S::schema_3,
       .body = wrapper(4, "referral", candidate_json(), "null", "null"), .want = "unsupported referral touch response schema"},
      {.name = "schema 4 body read as 3", .schema = S::schema_3, .body = v4ok,
       .want = "touch claim response members are not exact"},
      {.name = "touch kind null", .schema = S::schema_3, .body = wrapper(3, "x", candidate_json(), "null", "null"),
       .want = "JSON does not match its schema"},
      {.name = "candidate in array form", .schema = S::schema_3,
       .body = wrapper(3, "referral", "[\"link\",\"" + kClaimIns + "\",\"t\",1,true,null,null]", "null", "null"), .want = ""},
      {.name = "candidate array without disposition", .schema = S::schema_3,
       .body = wrapper(3, "referral", "[\"link\",\"" + kClaimIns + "\",\"t\",1,true,null]", "null", "null"), .want = ""},
      {.name = "candidate array of five", .schema = S::schema_3,
       .body = wrapper(3, "referral", "[\"link\",\"" + kClaimIns + "\",\"t\",1,true]", "null", "null"), .want = ""},
      {.name = "candidate array of four", .schema = S::schema_3,
       .body = wrapper(3, "referral", "[\"link\",\"" + kClaimIns + "\",\"t\",1]", "null", "null"),
       .want = "JSON does not match its schema"},
      {.name = "candidate array of eight", .schema = S::schema_3,
       .body = wrapper(3, "referral", "[\"link\",\"" + kClaimIns + "\",\"t\",1,true,null,null,null]", "null", "null"),
       .want = "JSON does not match its schema"},
      {.name = "candidate upper-case parent", .schema = S::schema_3,
       .body = wrapper(3, "referral", R"({"kind":"link","parent_installation_id":"ins_0123456789ABCDEF0123456789abcdef","occurred_at":"t","receipt_sequence":1,"valid":true})", "null", "null"),
       .want = "JSON does not match its schema"},
      {.name = "receipt beyond 64 bits", .schema = S::schema_3,
       .body = wrapper(3, "referral", candidate_json("link", "9223372036854775808"), "null", "null"),
       .want = "JSON does not match its schema"},
      {.name = "route parameter number", .schema = S::schema_3,
       .body = wrapper(3, "referral", candidate_json(), R"({"delivery_id":"x","name":"n","parameters":{"a":1}})", "null"),
       .want = "JSON does not match its schema"},
      {.name = "referral with paid too", .schema = S::schema_3, .body = wrapper(3, "referral", candidate_json(), "null", kPaid),
       .want = "touch claim must carry either a candidate or a paid binding"},
      {.name = "referral without candidate", .schema = S::schema_3, .body = wrapper(3, "referral", "null", "null", "null"),
       .want = "touch claim must carry either a candidate or a paid binding"},
      {.name = "paid with safe route", .schema = S::schema_3, .body = wrapper(3, "paid", "null", kRoute, kPaid),
       .want = "touch claim must carry either a candidate or a paid binding"},
      {.name = "paid", .schema = S::schema_3, .body = wrapper(3, "paid", "null", "null", kPaid), .want = ""},
      {.name = "paid with cmp acquisition", .schema = S::schema_4,
       .body = wrapper(4, "paid", "null", "null", kPaid,
                       R"({"source":"s","medium":"m","campaign":"c","campaign_id":"cmp_)" + kHex + "\"}"),
       .want = "a paid acquisition's campaign ID must be its paid campaign"},
      {.name = "paid without payable names", .schema = S::schema_3,
       .body = wrapper(3, "paid", "null", "null", R"({"paid_network_id":"a","paid_campaign_id":"b","conversion_window_expires_at":"c"})"),
       .want = "JSON does not match its schema"},
      {.name = "paid rules", .schema = S::schema_3,
       .body = wrapper(3, "paid", "null", "null", R"({"paid_network_id":"a","paid_campaign_id":"b","payable_event_names":[],"conversion_window_expires_at":"c"})"),
       .want = "paid network ID must match pnw_<32 lowercase hex>"},
      {.name = "referral acquisition rules", .schema = S::schema_4,
       .body = wrapper(4, "referral", candidate_json(), "null", "null", R"({"source":"","medium":"m","campaign":null,"campaign_id":null})"),
       .want = "acquisition source and medium must be clean values of 1 to 100 characters"},
      {.name = "receipt 0 with a route", .schema = S::schema_3, .body = wrapper(3, "referral", candidate_json("link", "0"), kRoute, "null"),
       .want = "candidate receipt sequence must be positive"},
      {.name = "route with code candidate", .schema = S::schema_3,
       .body = wrapper(3, "referral", candidate_json("code"), kRoute, "null"), .want = "safe route requires a valid link candidate"},
      {.name = "route with invalid link", .schema = S::schema_3,
       .body = wrapper(3, "referral", candidate_json("link", "1", false), kRoute, "null"),
       .want = "safe route requires a valid link candidate"},
      {.name = "code candidate without route", .schema = S::schema_3,
       .body = wrapper(3, "referral", candidate_json("code", "1", false), "null", "null"), .want = ""},
      {.name = "bad route", .schema = S::schema_3,
       .body = wrapper(3, "referral", candidate_json(), R"({"delivery_id":"rte_1","name":"n","parameters":{}})", "null"),
       .want = "safe route delivery ID is invalid"},
      {.name = "schema 2", .schema = S::schema_2, .body = R"({"schema_version":2,"candidate":)" + candidate_json() + "}", .want = ""},
      {.name = "schema 2 with route", .schema = S::schema_2,
       .body = R"({"schema_version":2,"candidate":)" + candidate_json() + R"(,"safe_route":)" + kRoute + "}", .want = ""},
      {.name = "schema 2 version 3", .schema = S::schema_2, .body = R"({"schema_version":3,"candidate":)" + candidate_json() + "}",
       .want = "unsupported referral touch response schema"},
      {.name = "schema 2 extra member", .schema = S::schema_2,
       .body = R"({"schema_version":2,"paid":null,"candidate":)" + candidate_json() + "}", .want = "JSON does not match its schema"},
      {.name = "schema 2 route needs link", .schema = S::schema_2,
       .body = R"({"schema_version":2,"candidate":)" + candidate_json("qr") + R"(,"safe_route":)" + kRoute + "}",
       .want = "safe route requires a valid link candidate"},
      {.name = "candidate only", .schema = S::candidate_only, .body = candidate_json(), .want = ""},
      {.name = "candidate only, array", .schema = S::candidate_only,
       .body = "[{\"pairing\":null},\"" + kClaimIns + "\",\"t\",5,false,\"r\",null]", .want = ""},
      {.name = "candidate only, receipt 0", .schema = S::candidate_only, .body = candidate_json("link", "0"),
       .want = "candidate receipt sequence must be positive"},
      {.name = "candidate only, Link", .schema = S::candidate_only, .body = candidate_json("Link"),
       .want = "JSON does not match its schema"},
      {.name = "candidate only, wrapper", .schema = S::candidate_only, .body = v4ok, .want = "JSON does not match its schema"},
  };
  // An accepted body gives an empty failure text, so one comparison covers both outcomes: a body
  // wrongly accepted shows as an empty string against the expected message.
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(read_touch_claim_response(c.schema, c.body)), c.want) << c.name;
  }
}

// The table above proves only that a body is accepted; here the values are followed into the
// result, once for each alternative of the variant and once for a bare candidate.
TEST(TouchClaimResponse, AcceptedResults) {
  const Checked<TouchClaimResult> referral = read_touch_claim_response(
      ClaimResponseSchema::schema_4, wrapper(4, "referral", candidate_json(), kRoute, "null", kAcquisition));
  // This must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(referral.ok());
  const auto& r = std::get<ReferralClaimResult>(*referral);
  EXPECT_EQ(r.candidate.parent_installation_id, kClaimIns);
  ASSERT_TRUE(r.safe_route.has_value());
  // The body's b-then-a order makes no difference to the result.
  EXPECT_EQ(r.safe_route->parameters, (TextMap{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(r.acquisition.has_value());
  EXPECT_EQ(r.acquisition->source, "s");

  const Checked<TouchClaimResult> paid =
      read_touch_claim_response(ClaimResponseSchema::schema_3, wrapper(3, "paid", "null", "null", kPaid));
  ASSERT_TRUE(paid.ok());
  const auto& p = std::get<PaidClaimResult>(*paid);
  EXPECT_EQ(p.paid.payable_event_names, std::vector<std::string>{"purchase"});
  // Schema 3 has no acquisition member, so the result's optional stays empty.
  EXPECT_FALSE(p.acquisition.has_value());

  // A candidate marked not valid is still read successfully: `valid` is data for the caller and
  // matters to the reader only when a safe route comes with it.
  const Checked<Candidate> bare = candidate_parse_checked(candidate_json("code", "7", false));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->kind, CandidateKind::code);
  EXPECT_EQ(bare->receipt_sequence, 7);
}

using testing::DocForm;
using testing::KindForm;

// The struct counterpart of candidate_json, used both to generate a body and as the expected value
// after reading it back. `reason` and `disposition` stay empty.
Candidate sample_candidate(CandidateKind kind = CandidateKind::link, std::int64_t receipt = 1, bool valid = true) {
  return Candidate{.kind = kind, .parent_installation_id = kClaimIns, .occurred_at = "2024-01-01T00:00:00Z",
                   .receipt_sequence = receipt, .valid = valid};
}

// The defaults describe an acceptable schema 2 answer, so a row sets only what it changes.
struct V2Case {
  std::string name;
  std::int32_t schema_version = 2;
  Candidate candidate = sample_candidate();
  // JSON text of the route; nullopt means the answer has none.
  std::optional<std::string> route;
  std::string_view want;
};

// Each answer in both forms and with both spellings of the candidate kind.
TEST(TouchClaimResponse, Version2Table) {
  // The content rules are the ones schemas 3 and 4 use, so the messages match the earlier table.
  // In the row with receipt 0 the route is good, which shows that a valid route does not excuse a
  // bad receipt.
  const V2Case cases[] = {
      {.name = "candidate only", .want = ""},
      {.name = "with safe route", .route = kRoute, .want = ""},
      {.name = "schema 3", .schema_version = 3, .want = "unsupported referral touch response schema"},
      {.name = "receipt 0 beside a route", .candidate = sample_candidate(CandidateKind::link, 0), .route = kRoute,
       .want = "candidate receipt sequence must be positive"},
      {.name = "route with code candidate", .candidate = sample_candidate(CandidateKind::code), .route = kRoute,
       .want = "safe route requires a valid link candidate"},
      {.name = "route with invalid candidate", .candidate = sample_candidate(CandidateKind::link, 1, false),
       .route = kRoute, .want = "safe route requires a valid link candidate"},
      {.name = "route breaking its rule", .route = R"({"delivery_id":"x","name":"open","parameters":{}})",
       .want = "safe route delivery ID is invalid"},
  };
  // Seven rows in two document forms and two kind spellings give 28 bodies. The expected text is
  // the same for all four variants of a row, so form and spelling may not influence any rule.
  for (const V2Case& c : cases) {
    for (const DocForm form : {DocForm::object, DocForm::array}) {
      for (const KindForm kind_form : {KindForm::name, KindForm::tagged}) {
        const std::string body = testing::claim_v2_json(c.schema_version, c.candidate, c.route, form, kind_form).dump();
        const Checked<TouchClaimResult> got = read_touch_claim_response(ClaimResponseSchema::schema_2, body);
        // The body is printed as well because the row's name does not tell which form and spelling
        // failed.
        EXPECT_EQ(failure_text(got), c.want) << c.name << " " << body;
        if (got.ok()) {
          const auto& r = std::get<ReferralClaimResult>(*got);
          // A full round trip: the candidate that generated the body must come back equal,
          // whichever form carried it.
          EXPECT_EQ(r.candidate, c.candidate) << body;
          // Only the presence of the route is compared here; its contents are checked in
          // AcceptedResults.
          EXPECT_EQ(r.safe_route.has_value(), c.route.has_value()) << body;
          // The schema 2 path passes nullopt for the acquisition, so it can never be set.
          EXPECT_FALSE(r.acquisition.has_value());
        }
      }
    }
  }
}

// Shapes the generator above does not produce, written by hand to find the edges of the typed
// reading.
TEST(TouchClaimResponse, Version2Shapes) {
  const std::string cand = candidate_json();
  // The optional route may be null, left out or missing from the end of the array, but a fourth
  // place is refused. The version must be a JSON integer that fits 32 signed bits: 2.0 and "2" are
  // refused, and so is 2147483648, one above the maximum. A tagged kind is an object with one name
  // whose value is null, so true as the value or a second name fails. The repeated
  // `schema_version` has its own message because the frame finds duplicates before any typed
  // reading.
  const struct {
    std::string name, body;
    std::string_view want;
  } cases[] = {
      {"route null", R"({"schema_version":2,"candidate":)" + cand + R"(,"safe_route":null})", ""},
      {"array of two", "[2," + cand + "]", ""},
      {"array with null route", "[2," + cand + ",null]", ""},
      {"array of four", "[2," + cand + ",null,null]", "JSON does not match its schema"},
      {"array without candidate", "[2]", "JSON does not match its schema"},
      {"extra member", R"({"schema_version":2,"candidate":)" + cand + R"(,"x":1})", "JSON does not match its schema"},
      {"schema twice", R"({"schema_version":2,"schema_version":2,"candidate":)" + cand + "}",
       "duplicate JSON object member"},
      {"schema 2.0", R"({"schema_version":2.0,"candidate":)" + cand + "}", "JSON does not match its schema"},
      {"schema text", R"({"schema_version":"2","candidate":)" + cand + "}", "JSON does not match its schema"},
      {"schema beyond 32 bits", R"({"schema_version":2147483648,"candidate":)" + cand + "}",
       "JSON does not match its schema"},
      {"kind tagged true", R"([2,[{"link":true},")" + kIns + R"(","t",1,true]])", "JSON does not match its schema"},
      {"kind tagged twice", R"([2,[{"link":null,"qr":null},")" + kIns + R"(","t",1,true]])",
       "JSON does not match its schema"},
      {"kind number", R"([2,[1,")" + kIns + R"(","t",1,true]])", "JSON does not match its schema"},
      {"candidate as text", R"([2,"link"])", "JSON does not match its schema"},
      {"optional before required as null", R"([2,[null,")" + kIns + R"(","t",1,true]])",
       "JSON does not match its schema"},
  };
  // The rows use no designated names, so the order here is name, body, expected text.
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text(read_touch_claim_response(ClaimResponseSchema::schema_2, c.body)), c.want) << c.name;
  }
}

// The converters judge JSON type and number of places only. The delivery ID "bad id" is therefore
// accepted here, although the full reader would refuse it by check_safe_route.
TEST(TouchClaimResponse, ValueDispatchers) {
  // Dereferencing is fine only because the literals used here all parse. This skips
  // json_check_document, so the bounded frame plays no part in this test.
  const auto parse = [](std::string_view text) { return *json_parse_value(text); };
  EXPECT_TRUE(safe_route_delivery_value_dispatch(parse(R"(["bad id","n",{"a":"1"}])")).ok());
  EXPECT_FALSE(safe_route_delivery_value_dispatch(parse(R"(["d","n",{"a":1}])")).ok());
  // A route has no optional places at its end: two of three is a failure, not a route without
  // parameters.
  EXPECT_FALSE(safe_route_delivery_value_dispatch(parse(R"(["d","n"])")).ok());
  // A binding has exactly four places, so three and five are both refused, and only the four-place
  // array below is accepted.
  EXPECT_FALSE(paid_touch_claim_value_dispatch(parse(R"(["n","c",[]])")).ok());
  EXPECT_FALSE(paid_touch_claim_value_dispatch(parse(R"(["n","c",[],"t","x"])")).ok());
  EXPECT_TRUE(paid_touch_claim_value_dispatch(parse(R"(["n","c",["e"],"t"])")).ok());
  // Only objects and arrays can stand for a part. Null is refused as well: a part that may be null
  // is handled by whatever holds it, not by its own converter.
  for (const std::string_view other : {"null", "true", "1", "\"x\""}) {
    EXPECT_FALSE(candidate_value_dispatch(parse(other)).ok()) << other;
    EXPECT_FALSE(safe_route_delivery_value_dispatch(parse(other)).ok()) << other;
    EXPECT_FALSE(paid_touch_claim_value_dispatch(parse(other)).ok()) << other;
    EXPECT_FALSE(acquisition_value_dispatch(parse(other)).ok()) << other;
    EXPECT_FALSE(touch_claim_value_dispatch(parse(other)).ok()) << other;
  }
  // The five required places with the tagged spelling of the kind; the two optional members must
  // come out empty rather than as empty strings.
  const auto five = candidate_value_dispatch(parse(R"([{"qr":null},")" + kIns + R"(","t",3,false])"));
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->kind, CandidateKind::qr);
  EXPECT_FALSE(five->reason.has_value());
  EXPECT_FALSE(five->disposition.has_value());
  // A sixth place holding "" is a reason that is present but empty, which has to stay distinct
  // from no reason at all.
  const auto six = candidate_value_dispatch(parse(R"(["code",")" + kIns + R"(","t",3,false,""])"));
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(six->reason, std::optional<std::string>(""));
}

// The HttpResponse functions hide which rule failed, so these checks look at the status and the
// retry flag instead of a message.
TEST(TouchClaimResponse, AnswersBecomeInvalidResponse) {
  HttpResponse response;
  response.status = 200;
  // One body serves two failures: as a bare candidate it breaks the receipt rule, and as a schema
  // 2 answer it lacks the wrapper's members. Both must give the same request failure.
  const std::string bad = candidate_json("link", "0");
  response.body.assign(bad.begin(), bad.end());
  const auto candidate_answer = parse_candidate_response(response);
  ASSERT_TRUE(std::holds_alternative<RequestFailure>(candidate_answer));
  // The status 200 is carried over unchanged even though the answer was refused, and false means
  // not retryable.
  EXPECT_EQ(std::get<RequestFailure>(candidate_answer), (RequestFailure{"invalid_response", 200, false}));
  const auto claim_answer = parse_touch_claim_answer(ClaimResponseSchema::schema_2, response);
  ASSERT_TRUE(std::holds_alternative<RequestFailure>(claim_answer));
  EXPECT_EQ(std::get<RequestFailure>(claim_answer), (RequestFailure{"invalid_response", 200, false}));

  // The shortest accepted candidate array, five places, with receipt 9.
  const std::string good = "[" + std::string("\"pairing\",\"") + kClaimIns + "\",\"t\",9,true]";
  // The status changes to 201 and the body is still accepted: these functions use the status only
  // to build a failure, so a caller has to judge it separately.
  response.status = 201;
  response.body.assign(good.begin(), good.end());
  const auto ok = parse_candidate_response(response);
  ASSERT_TRUE(std::holds_alternative<Candidate>(ok));
  EXPECT_EQ(std::get<Candidate>(ok).receipt_sequence, 9);
  // The same bytes are accepted on the touch claim path, where the candidate is wrapped in a
  // referral result.
  EXPECT_TRUE(std::holds_alternative<TouchClaimResult>(parse_touch_claim_answer(ClaimResponseSchema::candidate_only, response)));
}

}  // namespace
}  // namespace mivo
