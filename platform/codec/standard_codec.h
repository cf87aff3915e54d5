// The screens' standard message and method codec, written here because no
// engine library exists on this platform; the byte layout is the engine's, so
// it is hand-written to that layout.
//
// A value is one type byte and its payload, little-endian: 0 null, 1 true,
// 2 false, 3 int32, 4 int64, 6 float64, 7 string, 8 uint8 list, 9 int32 list,
// 10 int64 list, 11 float64 list, 12 list, 13 map, 14 float32 list. Sizes below
// 254 take one byte, up to 0xFFFF the byte 254 and a uint16, beyond that 255
// and a uint32. A float64 and the elements of 4- and 8-byte typed lists are
// aligned (after the type byte and any size) to their width, counted from the
// message's first byte.
//
// Method calls are the method name (a string) followed by the arguments; an
// answer is 0 and the value (success), or 1, the code, the message (a string or
// null) and the details (an error); an empty answer means "not implemented".
//
// The decoder reads outside input: every size is checked against the bytes
// left before anything is allocated, nesting is bounded, unknown types and
// trailing bytes are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/codec/encodable_value.h"

namespace norvale::platform::codec {

// How deeply lists and maps may nest in a decoded message.
inline constexpr int kMaxNesting = 64;

using Bytes = std::vector<std::uint8_t>;

// Appends the encoding of `value` to `out`; alignment is counted from out[0].
void WriteValue(Bytes& out, const EncodableValue& value);
// Decodes exactly one value spanning all of `message`.
Result<EncodableValue> DecodeMessage(std::span<const std::uint8_t> message);
Bytes EncodeMessage(const EncodableValue& value);

struct MethodCall {
  std::string method;
  EncodableValue arguments;
  bool operator==(const MethodCall&) const = default;
};

Bytes EncodeMethodCall(const MethodCall& call);
Result<MethodCall> DecodeMethodCall(std::span<const std::uint8_t> message);

// The three kinds of answer to a method call.
struct MethodAnswer {
  enum class Kind { kSuccess, kError, kNotImplemented };
  Kind kind = Kind::kNotImplemented;
  EncodableValue value;                // success
  std::string code;                    // error
  std::optional<std::string> message;  // error; null when absent
  EncodableValue details;              // error
  bool operator==(const MethodAnswer&) const = default;
};

Bytes EncodeSuccessEnvelope(const EncodableValue& value);
// An empty message is encoded as null.
Bytes EncodeErrorEnvelope(const std::string& code, const std::string& message, const EncodableValue& details);
// Decodes an answer; an empty answer is "not implemented".
Result<MethodAnswer> DecodeEnvelope(std::span<const std::uint8_t> answer);

}  // namespace norvale::platform::codec
