/*
 * Pins the stored form of a record byte by byte, then the inputs decode must refuse. The round
 * trip compares encode's output with literal bytes before decoding it, so a matching mistake in
 * both directions would still show. The second table feeds hand-written values straight to decode,
 * with varints at and just past their limits, and checks the exact error text.
 */
#include "measurement-sdk/sdk/internal/store/record.h"

#include <gtest/gtest.h>

#include "measurement-sdk/sdk/internal/store/damaged.h"

namespace norvale::msdk::store {
namespace {

using namespace std::string_literals;

// The versions sit on the varint's length boundaries: 127 is the last to fit one byte, 128 needs
// two (0x80 0x01), and the largest takes nine 0xff bytes for 63 bits plus a final 0x01 for bit 63.
TEST(RecordCodec, RoundTrip) {
  const struct {
    const char* name;
    std::uint64_t props;
    bool bulk, keep;
    std::string want_prefix;  // flags byte and varint
  } cases[] = {
      {"plain, version 0", 0, false, false, "\x00\x00"s},
      {"bulk", 1, true, false, "\x01\x01"s},
      {"keep", 127, false, true, "\x02\x7f"s},
      {"bulk and keep", 128, true, true, "\x03\x80\x01"s},
      {"largest version, ten bytes", UINT64_MAX, false, false, "\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 99 differs from the key 7 used for decoding below, so the check on seq proves that it
    // comes from the key and is not stored in the value.
    Record r{.seq = 99, .props = c.props, .bulk = c.bulk, .keep = c.keep};
    r.event.set_name("_e");
    r.event.set_timestamp_millis(-5);
    auto value = encode(r);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value->substr(0, c.want_prefix.size()), c.want_prefix);
    // Everything after the prefix must be the event alone: no length or trailer stands around it.
    EXPECT_EQ(value->substr(c.want_prefix.size()), r.event.SerializeAsString());
    auto back = decode(keyOf(7), *value);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->seq, 7u);
    EXPECT_EQ(back->props, c.props);
    EXPECT_EQ(back->bulk, c.bulk);
    EXPECT_EQ(back->keep, c.keep);
    EXPECT_EQ(back->event.SerializeAsString(), r.event.SerializeAsString());
  }
}

TEST(RecordCodec, Decode) {
  const std::string kRecord = "store: the queue file is damaged: event record";
  // Two cases get this far, having a sound key and varint: in one, field 1 announces five bytes
  // but only two follow; in the other, the tag 0x0f carries wire type 7, which protocol buffers do
  // not define.
  const std::string kBadEvent = kRecord + ": the event is not a valid protocol-buffer message";
  const struct {
    const char* name;
    // A valid key by default, so a case names one only when the key itself is at fault.
    std::string key = keyOf(1);
    std::string value;
    std::string want_err;  // empty: decodes
    std::uint64_t want_props = 0;
  } cases[] = {
      {.name = "empty event bytes", .value = "\x00\x05"s, .want_props = 5},
      {.name = "tenth byte 1 holds bit 63",
       .value = "\x00\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s,
       .want_props = std::uint64_t{1} << 63},
      {.name = "seven-byte key", .key = "\x00\x00\x00\x00\x00\x00\x01"s, .value = "\x00\x05"s, .want_err = kRecord},
      {.name = "one-byte value", .value = "\x00"s, .want_err = kRecord},
      {.name = "empty value", .value = "", .want_err = kRecord},
      {.name = "varint runs off the end", .value = "\x00\x80\x80"s, .want_err = kRecord},
      {.name = "tenth byte above 1 overflows",
       .value = "\x00\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02"s,
       .want_err = kRecord},
      {.name = "eleven-byte varint",
       .value = "\x00\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s,
       .want_err = kRecord},
      {.name = "event is not a message", .value = "\x00\x01\x0a\x05" "ab"s, .want_err = kBadEvent},
      {.name = "event with a bad wire type", .value = "\x00\x01\x0f"s, .want_err = kBadEvent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.key, c.value);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->props, c.want_props);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want_err);
    // Matching text alone would not show that the error still wraps ErrDamaged, which callers test
    // for with Is.
    EXPECT_TRUE(Is(r.error(), ErrDamaged));
  }
}

}  // namespace
}  // namespace norvale::msdk::store
