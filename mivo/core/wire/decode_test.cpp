/*
 * Exercises typed decoding from bytes to value, and pins which stage refuses a bad input by
 * comparing the exact failure text. The frame's own messages are told apart from the single
 * message for a schema mismatch.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/wire/batch_response.h"
#include "mivo/core/wire/decode.h"
#include "mivo/core/wire/test_documents.h"

namespace mivo::wire_test {
namespace {

TEST(WireDecode, FrameThenSchema) {
  // The text is 16 bytes, of which the object is 12. The limit counts the white space too, so 15
  // is refused although the object would fit.
  const std::string doc = " {\"name\":\"n\"}\t\r\n";
  EXPECT_TRUE(wire::json_decode_document<Inner>(doc, doc.size()).ok());
  EXPECT_EQ(wire::json_decode_document<Inner>(doc, doc.size() - 1).failure().text(),
            "JSON document exceeds its size limit");
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // The lone surrogate escape passes the frame and is refused by the reader; the cut-off 0xC3
  // sequence already fails as bytes. A form feed is not JSON white space, so it counts as trailing
  // content.
  const Case cases[] = {
      {R"({"name":1})", "JSON does not match its schema"},
      {R"({"name":"\ud800"})", "JSON does not match its schema"},
      {R"({"name":"n","count":1.0})", "JSON does not match its schema"},
      {R"({"name":"n"} {})", "trailing JSON content"},
      {"{\"name\":\"n\"}\f", "trailing JSON content"},
      {"{\"name\":\"\xC3\"}", "JSON is not UTF-8"},
      {"", "invalid JSON value"},
      {R"({"name":"n","name":"m"})", "duplicate JSON object member"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(wire::json_decode_document<Inner>(c.input, 1024)), c.want) << c.input;
  }
  EXPECT_EQ(wire::json_decode_document<Inner>("{\t\"name\" \n:\r\"n\" }", 1024)->name, "n");
}

TEST(WireDecode, BatchResponse) {
  EXPECT_EQ(*json_decode_batch_response(R"({"accepted":3,"duplicates":2})"), (BatchReceipt{3, 2}));
  EXPECT_EQ(*json_decode_batch_response("[3,2]"), (BatchReceipt{3, 2}));
  // The shape is right here, so the negative count gets its own message.
  EXPECT_EQ(json_decode_batch_response(R"({"accepted":-1,"duplicates":2})").failure().text(),
            "event receipt counts must be nonnegative");
  // 2147483648 is one more than the largest signed 32-bit integer.
  for (const std::string_view bad : {R"({"accepted":3})", R"({"accepted":3,"duplicates":2,"x":0})", "[3]",
                                     "[3,2,1]", R"({"accepted":3,"duplicates":2147483648})"}) {
    EXPECT_EQ(failure_text(json_decode_batch_response(bad)), "JSON does not match its schema") << bad;
  }
}

}  // namespace
}  // namespace mivo::wire_test
