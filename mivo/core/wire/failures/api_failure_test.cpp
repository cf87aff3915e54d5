/*
 * Checks how each kind of failed exchange becomes a failure record, comparing code, status and
 * retry flag together. One table feeds statuses and error bodies to the classifier; the shorter
 * tests cover transport faults, local failures and the list of touch refusals.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/wire/failures/api_failure.h"

namespace mivo {

// Lets a failed comparison print the record's fields. It stands outside the unnamed namespace
// because GoogleTest finds it by argument-dependent lookup in the record's own namespace.
void PrintTo(const ApiFailure& f, std::ostream* os) {
  *os << "{" << f.code << ", " << f.status << ", " << (f.retryable ? "retryable" : "final") << "}";
}

namespace {

// Wraps the text in depth - 1 arrays, since the object the caller puts around it is the remaining
// level: nested(3, "1") gives [[1]], which is three levels deep inside an object.
std::string nested(int depth, std::string_view inner) {
  std::string s;
  for (int i = 1; i < depth; ++i) s += "[";
  s += inner;
  for (int i = 1; i < depth; ++i) s += "]";
  return s;
}

TEST(ApiFailure, ClassifyErrorBody) {
  // The longest word allowed and, below it, one byte more.
  const std::string word64 = "a" + std::string(63, 'b');
  const std::string word65 = "a" + std::string(64, 'b');
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    // Cases that leave out the retry flag expect false, its default.
    ApiFailure want;
  };
  // The status cases sit on the edges of the retry rule: 424 and 426 around 425, 599 against 600.
  // The word clock_skew is kept for both 401 and 403 but makes only the 401 retryable. In the body
  // cases, the whole text must parse before the word counts, so a bad byte, a lone surrogate or
  // trailing text elsewhere discards a good word. With a repeated member the last one decides, and
  // if that one is unusable the code falls back to http_error, not to the earlier word.
  const Case cases[] = {
      {.name = "401 clock skew", .status = 401, .body = R"({"error":"clock_skew"})",
       .want = {.code = "clock_skew", .status = 401, .retryable = true}},
      {.name = "401 other word", .status = 401, .body = R"({"error":"bad_signature"})",
       .want = {.code = "bad_signature", .status = 401, .retryable = false}},
      {.name = "401 empty", .status = 401, .body = "", .want = {.code = "http_error", .status = 401, .retryable = false}},
      {.name = "403 clock skew", .status = 403, .body = R"({"error":"clock_skew"})",
       .want = {.code = "clock_skew", .status = 403, .retryable = false}},
      {.name = "429 empty", .status = 429, .body = "", .want = {.code = "http_error", .status = 429, .retryable = true}},
      {.name = "503 empty", .status = 503, .body = "", .want = {.code = "http_error", .status = 503, .retryable = true}},
      {.name = "400 empty", .status = 400, .body = "", .want = {.code = "http_error", .status = 400, .retryable = false}},
      {.name = "408", .status = 408, .body = "", .want = {.code = "http_error", .status = 408, .retryable = true}},
      {.name = "424", .status = 424, .body = "", .want = {.code = "http_error", .status = 424, .retryable = false}},
      {.name = "425", .status = 425, .body = "", .want = {.code = "http_error", .status = 425, .retryable = true}},
      {.name = "426", .status = 426, .body = "", .want = {.code = "http_error", .status = 426, .retryable = false}},
      {.name = "599", .status = 599, .body = "", .want = {.code = "http_error", .status = 599, .retryable = true}},
      {.name = "600", .status = 600, .body = "", .want = {.code = "http_error", .status = 600, .retryable = false}},
      {.name = "word of 64", .status = 400, .body = R"({"error":")" + word64 + "\"}",
       .want = {.code = word64, .status = 400}},
      {.name = "word of 65", .status = 400, .body = R"({"error":")" + word65 + "\"}",
       .want = {.code = "http_error", .status = 400}},
      {.name = "digit first", .status = 400, .body = R"({"error":"1abc"})", .want = {.code = "http_error", .status = 400}},
      {.name = "underscore first", .status = 400, .body = R"({"error":"_abc"})", .want = {.code = "http_error", .status = 400}},
      {.name = "upper case", .status = 400, .body = R"({"error":"Abc"})", .want = {.code = "http_error", .status = 400}},
      {.name = "hyphen", .status = 400, .body = R"({"error":"a-b"})", .want = {.code = "http_error", .status = 400}},
      {.name = "space", .status = 400, .body = R"({"error":"a b"})", .want = {.code = "http_error", .status = 400}},
      {.name = "empty word", .status = 400, .body = R"({"error":""})", .want = {.code = "http_error", .status = 400}},
      {.name = "object value", .status = 400, .body = R"({"error":{"error":"x"}})", .want = {.code = "http_error", .status = 400}},
      {.name = "number value", .status = 400, .body = R"({"error":5})", .want = {.code = "http_error", .status = 400}},
      {.name = "top-level array", .status = 400, .body = R"([{"error":"x"}])", .want = {.code = "http_error", .status = 400}},
      {.name = "nested error ignored", .status = 400, .body = R"({"detail":{"error":"x"}})",
       .want = {.code = "http_error", .status = 400}},
      {.name = "other members ignored", .status = 400, .body = R"({"a":[1,{"b":null}],"error":"quota","z":true})",
       .want = {.code = "quota", .status = 400}},
      {.name = "duplicate, last wins", .status = 400, .body = R"({"error":"first","error":"second"})",
       .want = {.code = "second", .status = 400}},
      {.name = "duplicate, last not a string", .status = 400, .body = R"({"error":"first","error":null})",
       .want = {.code = "http_error", .status = 400}},
      {.name = "duplicate, last malformed", .status = 400, .body = R"({"error":"first","error":"Bad"})",
       .want = {.code = "http_error", .status = 400}},
      {.name = "nesting 128", .status = 400, .body = "{\"error\":\"deep\",\"x\":" + nested(128, "1") + "}",
       .want = {.code = "deep", .status = 400}},
      {.name = "nesting 129", .status = 400, .body = "{\"error\":\"deep\",\"x\":" + nested(129, "1") + "}",
       .want = {.code = "http_error", .status = 400}},
      {.name = "invalid UTF-8", .status = 400, .body = "{\"error\":\"ok\",\"x\":\"\xff\"}",
       .want = {.code = "http_error", .status = 400}},
      {.name = "lone surrogate", .status = 400, .body = R"({"error":"ok","x":"\ud800"})",
       .want = {.code = "http_error", .status = 400}},
      {.name = "trailing content", .status = 400, .body = R"({"error":"ok"} x)", .want = {.code = "http_error", .status = 400}},
      // The reader cannot hold a number beyond a double's range and refuses the body.
      {.name = "huge number", .status = 400, .body = R"({"error":"ok","x":1e400})",
       .want = {.code = "http_error", .status = 400}},
  };
  for (const Case& c : cases) {
    // The case name is printed on a mismatch, and the loop goes on to the remaining cases.
    EXPECT_EQ(classify_http_error_response(c.status, c.body), c.want) << c.name;
  }
}

TEST(ApiFailure, TransportAndLocalFailures) {
  // Status 500 is passed in and must be dropped: this kind, like the timeout below, reports no
  // response.
  EXPECT_EQ(failure_from_transport_error(TransportErrorKind::failure, 500),
            (ApiFailure{.code = "network_error", .status = 0, .retryable = true}));
  EXPECT_EQ(failure_from_transport_error(TransportErrorKind::timeout, 500),
            (ApiFailure{.code = "network_timeout", .status = 0, .retryable = true}));
  // The same kind with 200 and then 502 shows that the flag comes from the status here.
  EXPECT_EQ(failure_from_transport_error(TransportErrorKind::too_large, 200),
            (ApiFailure{.code = "response_too_large", .status = 200, .retryable = false}));
  EXPECT_EQ(failure_from_transport_error(TransportErrorKind::too_large, 502),
            (ApiFailure{.code = "response_too_large", .status = 502, .retryable = true}));
  // 503 would be retryable by the status rule, but an answer that cannot be used stays final
  // whatever its status.
  EXPECT_EQ(invalid_response_failure(503), (ApiFailure{.code = "invalid_response", .status = 503, .retryable = false}));
  EXPECT_EQ(failure_from_text("signing_busy"), (ApiFailure{.code = "signing_busy", .status = 0, .retryable = true}));
}

TEST(ApiFailure, TouchClaimErrors) {
  // Repeats the list in match_touch_claim_error, so a word added there belongs here too.
  for (const std::string_view code : {"touch_expired", "touch_replayed", "touch_not_found", "candidate_limit",
                                      "invalid_referral", "touch_scope_mismatch", "touch_kind_unsupported"}) {
    EXPECT_TRUE(match_touch_claim_error(code)) << code;
  }
  // Near misses: a trailing space, upper case, a missing last letter, nothing at all and a word
  // from elsewhere. The match is exact, without trimming or case folding.
  for (const std::string_view code : {"touch_expired ", "TOUCH_EXPIRED", "touch_expire", "", "http_error"}) {
    EXPECT_FALSE(match_touch_claim_error(code)) << code;
  }
}

}  // namespace
}  // namespace mivo
