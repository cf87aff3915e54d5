/*
 * Pins the codec to fixed byte sequences, then checks it against itself by round trips, size
 * boundaries, padding at shifting offsets and malformed input. The golden bytes matter because a
 * mistake made alike in the encoder and the decoder would still round-trip. The last test drives a
 * method channel through a fake messenger: it calls the stored handler directly, as an engine
 * would on an incoming message, and looks at the collected replies and sends.
 */
#include "platform/codec/standard_codec.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/codec/method_channel.h"

namespace norvale::platform::codec {
namespace {

// Takes ints so that a case can mix hexadecimal bytes with character literals such as 'a' without
// narrowing errors.
Bytes Hex(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

TEST(StandardCodecTest, GoldenMessages) {
  // Twelve bytes: string type 7, length 7 and the seven letters of the name, then type 7, length 1
  // and 'x'.
  EXPECT_EQ(EncodeMethodCall({.method = "request", .arguments = "x"}),
            Hex({0x07, 0x07, 0x72, 0x65, 0x71, 0x75, 0x65, 0x73, 0x74, 0x07, 0x01, 0x78}));
  EXPECT_EQ(EncodeSuccessEnvelope("ok"), Hex({0x00, 0x07, 0x02, 0x6F, 0x6B}));

  // The error flag 1, the four-letter code, and the header of the message: type 7 and size 0x21,
  // which is the 33 checked below. The text and a null for the details follow.
  Bytes busy = Hex({0x01, 0x07, 0x04, 0x62, 0x75, 0x73, 0x79, 0x07, 0x21});
  const std::string text = "Too many pending service requests";
  ASSERT_EQ(text.size(), 33u);
  busy.insert(busy.end(), text.begin(), text.end());
  busy.push_back(0x00);
  EXPECT_EQ(EncodeErrorEnvelope("busy", text, EncodableValue()), busy);

  // The flag and the type byte take offsets 0 and 1, so six zeros pad to 8. The eight bytes after
  // them are 1.5 with its low byte first, ending in F8 3F.
  EXPECT_EQ(EncodeSuccessEnvelope(1.5), Hex({0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));

  const Bytes s254 = EncodeMessage(std::string(254, 'a'));
  // The first FE announces a 16-bit size and FE 00 is 254 itself; in the next case FF announces 32
  // bits and 00 00 01 00 is 65536.
  EXPECT_EQ(Bytes(s254.begin(), s254.begin() + 4), Hex({0x07, 0xFE, 0xFE, 0x00}));
  const Bytes s65536 = EncodeMessage(std::string(65536, 'a'));
  EXPECT_EQ(Bytes(s65536.begin(), s65536.begin() + 6), Hex({0x07, 0xFF, 0x00, 0x00, 0x01, 0x00}));

  // And back.
  auto call = DecodeMethodCall(Hex({0x07, 0x07, 0x72, 0x65, 0x71, 0x75, 0x65, 0x73, 0x74, 0x07, 0x01, 0x78}));
  ASSERT_TRUE(call.ok()) << call.error().text();
  EXPECT_EQ(*call, (MethodCall{.method = "request", .arguments = "x"}));
  auto answer = DecodeEnvelope(busy);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->kind, MethodAnswer::Kind::kError);
  EXPECT_EQ(answer->code, "busy");
  // An optional equals a string only when it holds one, so this also shows that the message is
  // present.
  EXPECT_EQ(answer->message, text);
  EXPECT_TRUE(answer->details.IsNull());
  auto empty = DecodeEnvelope({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->kind, MethodAnswer::Kind::kNotImplemented);
}

TEST(StandardCodecTest, RoundTripsEveryType) {
  // Mixes nested containers with values that need padding, and uses a null and an integer as keys,
  // since keys may be of any type.
  EncodableMap nested_map{{"k", EncodableList{1, std::int64_t{2}, EncodableMap{{EncodableValue(), 2.5}}}},
                          {7, std::vector<float>{1.0f, -2.0f}}};
  struct Case {
    const char* name;
    EncodableValue value;
  } cases[] = {
      {.name = "null", .value = EncodableValue()},
      {.name = "true", .value = true},
      {.name = "false", .value = false},
      {.name = "int32", .value = std::int32_t{-123456}},
      {.name = "int32 limits", .value = std::numeric_limits<std::int32_t>::min()},
      {.name = "int64", .value = std::int64_t{1} << 40},
      {.name = "float64", .value = -0.1},
      {.name = "infinity", .value = std::numeric_limits<double>::infinity()},
      {.name = "string", .value = "h\xC3\xA9llo\r\n\0x"},
      {.name = "string with NUL", .value = std::string("a\0b", 3)},
      {.name = "empty string", .value = ""},
      {.name = "uint8 list", .value = std::vector<std::uint8_t>{0, 1, 255}},
      {.name = "int32 list", .value = std::vector<std::int32_t>{-1, 2, 3}},
      {.name = "int64 list", .value = std::vector<std::int64_t>{-1, std::int64_t{1} << 50}},
      {.name = "float64 list", .value = std::vector<double>{0.5, -2.25}},
      {.name = "float32 list", .value = std::vector<float>{0.5f}},
      {.name = "empty typed list", .value = std::vector<double>{}},
      {.name = "list", .value = EncodableList{"a", 1, 2.0, EncodableValue()}},
      {.name = "empty list", .value = EncodableList{}},
      {.name = "map", .value = nested_map},
      {.name = "nested lists", .value = EncodableList{EncodableList{EncodableList{std::vector<std::int64_t>{9}}}}},
      {.name = "string size 253", .value = std::string(253, 'x')},
      {.name = "string size 254", .value = std::string(254, 'x')},
      {.name = "string size 65535", .value = std::string(65535, 'x')},
      {.name = "string size 65536", .value = std::string(65536, 'x')},
      {.name = "list size 254", .value = EncodableList(254, EncodableValue(true))},
      {.name = "uint8 list size 65536", .value = std::vector<std::uint8_t>(65536, 7)},
  };
  // The value's type byte lands at offset 0 in the plain message, 3 in the call, 1 in the success
  // envelope and 7 in the error envelope, so aligned types are also tried with different padding.
  for (const Case& c : cases) {
    const Bytes bytes = EncodeMessage(c.value);
    auto back = DecodeMessage(bytes);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text();
    EXPECT_EQ(*back, c.value) << c.name;
    // Inside a method call and both envelopes too.
    auto call = DecodeMethodCall(EncodeMethodCall({.method = "m", .arguments = c.value}));
    ASSERT_TRUE(call.ok()) << c.name;
    EXPECT_EQ(call->arguments, c.value) << c.name;
    auto ok = DecodeEnvelope(EncodeSuccessEnvelope(c.value));
    ASSERT_TRUE(ok.ok()) << c.name;
    EXPECT_EQ(ok->value, c.value) << c.name;
    auto err = DecodeEnvelope(EncodeErrorEnvelope("c", "m", c.value));
    ASSERT_TRUE(err.ok()) << c.name;
    EXPECT_EQ(err->details, c.value) << c.name;
  }
  // NaN is not equal to itself; its bits survive.
  auto nan = DecodeMessage(EncodeMessage(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(std::get<double>(*nan)));
}

// Strings and byte lists need no alignment, so their length is exactly the type byte, the size
// bytes and the content: 254 gives 1 + 3 + 254 = 258.
TEST(StandardCodecTest, SizeEscapesAtTheirBoundaries) {
  struct Case {
    std::size_t n;
    std::size_t header;  // size bytes
  } cases[] = {{253, 1}, {254, 3}, {65535, 3}, {65536, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeMessage(std::string(c.n, 'a')).size(), 1 + c.header + c.n) << c.n;
    EXPECT_EQ(EncodeMessage(std::vector<std::uint8_t>(c.n)).size(), 1 + c.header + c.n) << c.n;
  }
}

TEST(StandardCodecTest, AlignsFromTheMessageStart) {
  // A method name of k bytes puts the arguments' type byte at offset 2 + k.
  struct Case {
    const char* name;
    EncodableValue value;
    std::size_t width;
    std::size_t header;  // type byte plus size byte before the padding
  } cases[] = {
      {.name = "float64", .value = 1.5, .width = 8, .header = 1},
      {.name = "int32 list", .value = std::vector<std::int32_t>{7}, .width = 4, .header = 2},
      {.name = "float32 list", .value = std::vector<float>{7}, .width = 4, .header = 2},
      {.name = "int64 list", .value = std::vector<std::int64_t>{7}, .width = 8, .header = 2},
      {.name = "float64 list", .value = std::vector<double>{7}, .width = 8, .header = 2},
  };
  // Growing the name by one byte at a time moves the arguments through different offsets,
  // including one that needs no padding: k = 5 puts a float64 payload at 2 + 5 + 1 = 8.
  for (const Case& c : cases) {
    for (std::size_t k = 1; k <= 7; ++k) {
      const Bytes bytes = EncodeMethodCall({.method = std::string(k, 'm'), .arguments = c.value});
      const std::size_t start = 2 + k + c.header;
      // Rounds up to the next multiple of the width. A float64 after k = 1 starts at 4 and has its
      // payload at 8; after k = 6 it goes from 9 to 16.
      const std::size_t payload = (start + c.width - 1) / c.width * c.width;
      // Each case holds a single element, so the message ends one width after the payload begins.
      EXPECT_EQ(bytes.size(), payload + c.width) << c.name << " after " << k;
      for (std::size_t i = start; i < payload; ++i) EXPECT_EQ(bytes[i], 0) << c.name << " after " << k;
      auto back = DecodeMethodCall(bytes);
      ASSERT_TRUE(back.ok()) << c.name << " after " << k << ": " << back.error().text();
      EXPECT_EQ(back->arguments, c.value) << c.name << " after " << k;
    }
  }
}

TEST(StandardCodecTest, RefusesMalformedMessages) {
  // Each pair is a list of one element, wrapped around a final null. This makes 65 lists, one over
  // the limit; the next message has exactly 64 and must decode, which fixes the limit from both
  // sides.
  Bytes deep;
  for (int i = 0; i <= kMaxNesting; ++i) deep.insert(deep.end(), {12, 1});
  deep.push_back(0);
  Bytes shallow;
  for (int i = 0; i < kMaxNesting; ++i) shallow.insert(shallow.end(), {12, 1});
  shallow.push_back(0);
  EXPECT_TRUE(DecodeMessage(shallow).ok());

  // Each entry breaks one rule. The huge sizes must be refused by comparison with the bytes left:
  // the map claims 65535 entries with two bytes remaining, enough for one. The unpadded float64
  // has seven bytes after its type, and alignment skips all seven, leaving none for the number.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {.name = "empty", .bytes = {}},
      {.name = "unknown type 5", .bytes = Hex({5, 0})},
      {.name = "unknown type 15", .bytes = Hex({15})},
      {.name = "trailing byte", .bytes = Hex({0, 0})},
      {.name = "short int32", .bytes = Hex({3, 1, 2, 3})},
      {.name = "string longer than the message", .bytes = Hex({7, 5, 'a'})},
      {.name = "huge string size", .bytes = Hex({7, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      {.name = "huge list size", .bytes = Hex({12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {.name = "huge map size", .bytes = Hex({13, 0xFE, 0xFF, 0xFF, 0, 0})},
      {.name = "huge int64 list", .bytes = Hex({10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0})},
      {.name = "missing size escape bytes", .bytes = Hex({7, 0xFE, 0x01})},
      {.name = "float64 without padding", .bytes = Hex({6, 0, 0, 0, 0, 0, 0, 0})},
      {.name = "nesting too deep", .bytes = deep},
  };
  for (const Case& c : cases) EXPECT_FALSE(DecodeMessage(c.bytes).ok()) << c.name;

  // The name is a complete int32 and a null follows as arguments, so the wrong type of the name is
  // the sole reason to refuse.
  EXPECT_FALSE(DecodeMethodCall(Hex({3, 1, 0, 0, 0, 0})).ok()) << "non-string name";
  EXPECT_FALSE(DecodeMethodCall(Hex({7, 1, 'm'})).ok()) << "no arguments";
  EXPECT_FALSE(DecodeMethodCall(Hex({7, 1, 'm', 0, 0})).ok()) << "trailing";
  EXPECT_FALSE(DecodeEnvelope(Hex({2, 0})).ok()) << "unknown envelope";
  EXPECT_FALSE(DecodeEnvelope(Hex({1, 0, 0, 0})).ok()) << "null code";
  // The code 'c' is sound, but the message is type 1, true, where a string or null is required.
  EXPECT_FALSE(DecodeEnvelope(Hex({1, 7, 1, 'c', 1, 0})).ok()) << "bool message";
  EXPECT_FALSE(DecodeEnvelope(Hex({0, 0, 0})).ok()) << "trailing";
}

// A messenger that keeps the last handler and what was sent.
class RecordingMessenger : public BinaryMessenger {
 public:
  void Send(const std::string& channel, std::span<const std::uint8_t> message) override {
    // Copies the bytes, because the span refers to a temporary buffer that InvokeMethod drops once
    // the call returns.
    sent.emplace_back(channel, Bytes(message.begin(), message.end()));
  }
  void SetMessageHandler(const std::string& channel, MessageHandler h) override {
    last_channel = channel;
    handler = std::move(h);
  }
  std::vector<std::pair<std::string, Bytes>> sent;
  std::string last_channel;
  MessageHandler handler;
};

// Stores answers in a vector owned by the test, because the reply itself is destroyed with its
// MethodResult before the test looks. The vector must outlive the reply.
class CapturingReply : public MessageReply {
 public:
  explicit CapturingReply(std::vector<Bytes>& out) : out_(out) {}
  void Send(std::span<const std::uint8_t> answer) override { out_.emplace_back(answer.begin(), answer.end()); }

 private:
  std::vector<Bytes>& out_;
};

TEST(MethodChannelTest, DispatchesCallsAndRefusesMalformedOnes) {
  RecordingMessenger messenger;
  MethodChannel channel(messenger, "norvale/test");
  std::vector<MethodCall> calls;
  channel.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    calls.push_back(call);
    result->Success("ok");
  });
  ASSERT_TRUE(messenger.handler);
  EXPECT_EQ(messenger.last_channel, "norvale/test");

  std::vector<Bytes> answers;
  const Bytes good = EncodeMethodCall({.method = "request", .arguments = "x"});
  messenger.handler(good, std::make_unique<CapturingReply>(answers));
  // Decodes as the int32 0 followed by a null, so the method name is not a string. The handler
  // must not run, yet the message still gets an answer, an empty one.
  messenger.handler(Hex({3, 0, 0, 0, 0, 0}), std::make_unique<CapturingReply>(answers));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "request");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], Hex({0x00, 0x07, 0x02, 0x6F, 0x6B}));
  EXPECT_TRUE(answers[1].empty());

  channel.InvokeMethod("away", true);
  ASSERT_EQ(messenger.sent.size(), 1u);
  EXPECT_EQ(messenger.sent[0].first, "norvale/test");
  EXPECT_EQ(messenger.sent[0].second, EncodeMethodCall({.method = "away", .arguments = true}));

  // The null becomes an empty handler, which the channel passes on as empty instead of wrapping
  // it, so the messenger is left with nothing to call.
  channel.SetMethodCallHandler(nullptr);
  EXPECT_FALSE(messenger.handler);
}

}  // namespace
}  // namespace norvale::platform::codec
