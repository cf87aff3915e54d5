/*
 * Calls the header helpers directly, with no transport and no state shared between tests. Parsed
 * text is passed on to the lookups, while a hand-built list supplies the separate repeats that
 * parsing would have joined.
 */
#include "mivo/core/platform/host/header_block.h"

#include <gtest/gtest.h>

namespace mivo {
namespace {

TEST(HeaderBlock, EncodeRefusesBadNamesAndValues) {
  // An empty list is a success with empty text, unlike the refusals below, which give no value.
  EXPECT_EQ(http_header_block_encode({}), "");
  EXPECT_EQ(http_header_block_encode({{"Content-Type", "application/json"}, {"X-A", "b\tc"}}),
            "Content-Type: application/json\r\nX-A: b\tc\r\n");
  EXPECT_FALSE(http_header_block_encode({{"Bad Name", "v"}}));
  EXPECT_FALSE(http_header_block_encode({{"", "v"}}));
  EXPECT_FALSE(http_header_block_encode({{"X", "a\rb"}}));
  EXPECT_FALSE(http_header_block_encode({{"X", "a\nb"}}));
  EXPECT_FALSE(http_header_block_encode({{"X", "caf\xC3\xA9"}}));
}

TEST(HeaderBlock, ParseJoinsRepeatsAndSkipsStatusLine) {
  // The status line has no colon and the last line starts with one, so both are dropped. The
  // repeated name keeps its first place, and its second value loses the surrounding spaces before
  // it is joined.
  const HttpHeaderList got = http_header_block_parse("HTTP/1.1 200 OK\r\nETag: a1\r\netag:  b2 \r\nX-Empty:\r\n:skipped\r\n");
  const HttpHeaderList want = {{"etag", "a1,b2"}, {"x-empty", ""}};
  EXPECT_EQ(got, want);
  // A header that is there with a blank value counts as malformed, not missing, although
  // http_header_present reports it as present.
  Checked<std::string_view> empty = http_header_single(got, "X-Empty");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.failure().text(), "response header is malformed");
  EXPECT_EQ(failure_text(http_header_single(got, "Location")), "response header is missing");
  EXPECT_EQ(*http_header_single(got, "ETAG"), "a1,b2");
  // Built by hand because the parser would merge these two; names that differ only in case are
  // duplicates.
  const HttpHeaderList dup = {{"a", "1"}, {"A", "2"}};
  EXPECT_EQ(failure_text(http_header_single(dup, "a")), "response header is duplicated");
  EXPECT_TRUE(http_header_present(got, "X-EMPTY"));
}

struct LengthCase {
  std::string name;
  std::uint16_t status;
  std::string value;
  std::optional<std::uint64_t> want;
};

TEST(HeaderBlock, ContentLength) {
  // The "max" row is the largest 64-bit value and must survive; one more has no result instead of
  // wrapping to 0. The last three rows hold a readable number that the status alone rules out.
  const LengthCase cases[] = {
      {.name = "plain", .status = 200, .value = "12", .want = 12},
      {.name = "plus", .status = 200, .value = "+12", .want = 12},
      {.name = "lone plus", .status = 200, .value = "+", .want = std::nullopt},
      {.name = "minus", .status = 200, .value = "-1", .want = std::nullopt},
      {.name = "letters", .status = 200, .value = "abc", .want = std::nullopt},
      {.name = "empty", .status = 200, .value = "", .want = std::nullopt},
      {.name = "max", .status = 200, .value = "18446744073709551615", .want = 18446744073709551615u},
      {.name = "overflow", .status = 200, .value = "18446744073709551616", .want = std::nullopt},
      {.name = "204", .status = 204, .value = "5", .want = std::nullopt},
      {.name = "304", .status = 304, .value = "5", .want = std::nullopt},
      {.name = "1xx", .status = 199, .value = "5", .want = std::nullopt},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is given in lower case because http_content_length compares it exactly.
    EXPECT_EQ(http_content_length(c.status, {{"content-length", c.value}}), c.want);
  }
}

}  // namespace
}  // namespace mivo
