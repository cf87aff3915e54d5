/*
 * Turns values into the codec's bytes and back. Encoding appends to one growing buffer, recursing
 * through lists and maps; decoding walks a span with a Reader whose position moves past what it
 * has consumed. Padding depends on the offset from the start of the message, so method names,
 * envelope flags and values must share one buffer when written and one Reader when read. The
 * writing and reading halves mirror each other step by step, and a change to the layout in one has
 * to be made in the other. Decoding failures come back as errors, not exceptions.
 */
#include "platform/codec/standard_codec.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace norvale::platform::codec {
namespace {

// Numbers are copied as they lie in memory by WriteRaw, Raw and the typed lists, so a big-endian
// host would produce reversed bytes.
static_assert(std::endian::native == std::endian::little, "the codec writes the host's little-endian layout");

// These values are the type bytes on the wire and must not be renumbered. 5 is unassigned, so the
// decoder refuses it.
enum Type : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

template <typename T>
void WriteRaw(Bytes& out, T v) {
  std::uint8_t b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.insert(out.end(), b, b + sizeof v);
}

// Writes the shortest form that fits: 253 is the single byte FD, 254 becomes FE FE 00, and 65536
// becomes FF 00 00 01 00. The values 254 and 255 cannot stand for themselves in one byte because
// they announce the longer forms.
void WriteSize(Bytes& out, std::size_t n) {
  if (n < 254) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(254);
    WriteRaw(out, static_cast<std::uint16_t>(n));
  } else {
    out.push_back(255);
    WriteRaw(out, static_cast<std::uint32_t>(n));
  }
}

void Align(Bytes& out, std::size_t width) {
  while (out.size() % width != 0) out.push_back(0);
}

template <typename T>
void WriteTypedList(Bytes& out, Type type, const std::vector<T>& list) {
  out.push_back(type);
  WriteSize(out, list.size());
  // An empty list ends right after its size, with no padding. TypedList returns at the same point;
  // if just one side padded, whatever follows would be read from the wrong offset.
  if (list.empty()) return;
  if constexpr (sizeof(T) > 1) Align(out, sizeof(T));
  const std::size_t at = out.size();
  out.resize(at + list.size() * sizeof(T));
  std::memcpy(out.data() + at, list.data(), list.size() * sizeof(T));
}

// A cursor over bytes it does not own, so the message must outlive it. pos_ never passes the end
// of the span, because each read compares its need with left() before advancing; that also keeps
// the subtraction in left() from wrapping.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t left() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }

  Result<std::uint8_t> Byte() {
    if (left() < 1) return Truncated();
    return data_[pos_++];
  }

  template <typename T>
  Result<T> Raw() {
    if (left() < sizeof(T)) return Truncated();
    T v;
    // Copied rather than read through a cast pointer, since an int32 or a size can start at an odd
    // offset.
    std::memcpy(&v, data_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }

  Result<std::size_t> Size() {
    auto b = Byte();
    if (!b.ok()) return b.error();
    if (*b < 254) return static_cast<std::size_t>(*b);
    if (*b == 254) {
      auto v = Raw<std::uint16_t>();
      if (!v.ok()) return v.error();
      return static_cast<std::size_t>(*v);
    }
    auto v = Raw<std::uint32_t>();
    if (!v.ok()) return v.error();
    return static_cast<std::size_t>(*v);
  }

  Error Align(std::size_t width) {
    // The outer remainder turns a full width into 0: at position 2 with width 8 the pad is 6, at
    // position 8 it is 0 and not 8.
    const std::size_t pad = (width - pos_ % width) % width;
    if (left() < pad) return Truncated();
    pos_ += pad;
    return {};
  }

  template <typename T>
  Result<std::vector<T>> TypedList() {
    auto n = Size();
    if (!n.ok()) return n.error();
    if (*n == 0) return std::vector<T>{};
    if constexpr (sizeof(T) > 1) NV_RETURN_IF_ERROR(Align(sizeof(T)));
    // Dividing the bytes left avoids the overflow that multiplying an outside count by the element
    // size could cause, and the check comes before the vector is allocated.
    if (*n > left() / sizeof(T)) return Truncated();
    std::vector<T> list(*n);
    std::memcpy(list.data(), data_.data() + pos_, *n * sizeof(T));
    pos_ += *n * sizeof(T);
    return list;
  }

  // Reads one value and leaves the position just after it. `depth` is the number of lists and maps
  // already around the value; callers start at 0, and the elements of a container are read at one
  // more.
  Result<EncodableValue> Value(int depth) {
    auto type = Byte();
    if (!type.ok()) return type.error();
    switch (*type) {
      case kNull: return EncodableValue();
      case kTrue: return EncodableValue(true);
      case kFalse: return EncodableValue(false);
      case kInt32: {
        auto v = Raw<std::int32_t>();
        if (!v.ok()) return v.error();
        return EncodableValue(*v);
      }
      case kInt64: {
        auto v = Raw<std::int64_t>();
        if (!v.ok()) return v.error();
        return EncodableValue(*v);
      }
      case kFloat64: {
        NV_RETURN_IF_ERROR(Align(8));
        auto v = Raw<double>();
        if (!v.ok()) return v.error();
        return EncodableValue(*v);
      }
      case kString: {
        auto n = Size();
        if (!n.ok()) return n.error();
        if (*n > left()) return Truncated();
        std::string s(reinterpret_cast<const char*>(data_.data() + pos_), *n);
        pos_ += *n;
        return EncodableValue(std::move(s));
      }
      case kUint8List: return Wrap(TypedList<std::uint8_t>());
      case kInt32List: return Wrap(TypedList<std::int32_t>());
      case kInt64List: return Wrap(TypedList<std::int64_t>());
      case kFloat64List: return Wrap(TypedList<double>());
      case kFloat32List: return Wrap(TypedList<float>());
      case kList: {
        // Containers at depths 0 to 63 are accepted and one at depth 64 is refused, which bounds
        // the recursion and so the stack. Scalars, strings and typed lists do not recurse and are
        // still read at depth 64.
        if (depth >= kMaxNesting) return Error::New("standard codec: nesting too deep");
        auto n = Size();
        if (!n.ok()) return n.error();
        if (*n > left()) return Truncated();  // every element takes at least one byte
        EncodableList list;
        list.reserve(*n);
        for (std::size_t i = 0; i < *n; ++i) {
          auto v = Value(depth + 1);
          if (!v.ok()) return v.error();
          list.push_back(std::move(*v));
        }
        return EncodableValue(std::move(list));
      }
      case kMap: {
        if (depth >= kMaxNesting) return Error::New("standard codec: nesting too deep");
        auto n = Size();
        if (!n.ok()) return n.error();
        if (*n > left() / 2) return Truncated();  // a key and a value, at least a byte each
        // Entries are appended as they come: order is kept, and a repeated key stays as a separate
        // entry.
        EncodableMap map;
        map.reserve(*n);
        for (std::size_t i = 0; i < *n; ++i) {
          auto k = Value(depth + 1);
          if (!k.ok()) return k.error();
          auto v = Value(depth + 1);
          if (!v.ok()) return v.error();
          map.emplace_back(std::move(*k), std::move(*v));
        }
        return EncodableValue(std::move(map));
      }
      default: return Error::New("standard codec: unknown type " + std::to_string(*type));
    }
  }

  // Called after the last expected value, since Value itself stops without looking at what
  // follows.
  Error TrailingCheck() const {
    if (!AtEnd()) return Error::New("standard codec: trailing bytes");
    return {};
  }

 private:
  // Lifts a typed list into a value, passing a read error through unchanged.
  template <typename T>
  static Result<EncodableValue> Wrap(Result<std::vector<T>> r) {
    if (!r.ok()) return r.error();
    return EncodableValue(std::move(*r));
  }
  static Error Truncated() { return Error::New("standard codec: message truncated"); }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace

void WriteValue(Bytes& out, const EncodableValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.push_back(kNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(v ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out.push_back(kInt32);
          WriteRaw(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.push_back(kInt64);
          WriteRaw(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          // The type byte goes first, then the padding: a double at offset 1 has its type there,
          // zeros at 2 to 7 and its payload from 8.
          out.push_back(kFloat64);
          Align(out, 8);
          WriteRaw(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.push_back(kString);
          WriteSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          WriteTypedList(out, kUint8List, v);
        } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
          WriteTypedList(out, kInt32List, v);
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          WriteTypedList(out, kInt64List, v);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          WriteTypedList(out, kFloat64List, v);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          WriteTypedList(out, kFloat32List, v);
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          out.push_back(kList);
          WriteSize(out, v.size());
          for (const EncodableValue& e : v) WriteValue(out, e);
        } else {
          // The last branch takes what the others left, so an alternative added to the variant
          // without a branch of its own stops the build here.
          static_assert(std::is_same_v<T, EncodableMap>);
          out.push_back(kMap);
          WriteSize(out, v.size());
          for (const auto& [key, val] : v) {
            WriteValue(out, key);
            WriteValue(out, val);
          }
        }
      },
      value.variant());
}

Bytes EncodeMessage(const EncodableValue& value) {
  Bytes out;
  WriteValue(out, value);
  return out;
}

Result<EncodableValue> DecodeMessage(std::span<const std::uint8_t> message) {
  Reader r(message);
  auto v = r.Value(0);
  if (!v.ok()) return v.error();
  NV_RETURN_IF_ERROR(r.TrailingCheck());
  return v;
}

Bytes EncodeMethodCall(const MethodCall& call) {
  Bytes out;
  WriteValue(out, EncodableValue(call.method));
  WriteValue(out, call.arguments);
  return out;
}

Result<MethodCall> DecodeMethodCall(std::span<const std::uint8_t> message) {
  Reader r(message);
  auto name = r.Value(0);
  if (!name.ok()) return name.error();
  // The pointer refers into `name`, which therefore has to stay alive until the string is moved
  // out at the end.
  auto* method = std::get_if<std::string>(&*name);
  if (method == nullptr) return Error::New("standard codec: method name is not a string");
  // The same Reader carries on, so the arguments' padding is counted from the start of the name,
  // as EncodeMethodCall wrote it.
  auto args = r.Value(0);
  if (!args.ok()) return args.error();
  NV_RETURN_IF_ERROR(r.TrailingCheck());
  return MethodCall{.method = std::move(*method), .arguments = std::move(*args)};
}

Bytes EncodeSuccessEnvelope(const EncodableValue& value) {
  // The flag is placed before the value is encoded because it counts towards alignment; putting it
  // in front of finished bytes would shift aligned payloads by one.
  Bytes out{0};
  WriteValue(out, value);
  return out;
}

Bytes EncodeErrorEnvelope(const std::string& code, const std::string& message, const EncodableValue& details) {
  Bytes out{1};
  WriteValue(out, EncodableValue(code));
  WriteValue(out, message.empty() ? EncodableValue() : EncodableValue(message));
  WriteValue(out, details);
  return out;
}

Result<MethodAnswer> DecodeEnvelope(std::span<const std::uint8_t> answer) {
  // No bytes at all is a valid answer, and the default kind already says not implemented.
  if (answer.empty()) return MethodAnswer{};
  Reader r(answer);
  auto flag = r.Byte();
  if (!flag.ok()) return flag.error();
  MethodAnswer a;
  if (*flag == 0) {
    auto v = r.Value(0);
    if (!v.ok()) return v.error();
    a.kind = MethodAnswer::Kind::kSuccess;
    a.value = std::move(*v);
  } else if (*flag == 1) {
    auto code = r.Value(0);
    if (!code.ok()) return code.error();
    auto* c = std::get_if<std::string>(&*code);
    if (c == nullptr) return Error::New("standard codec: error code is not a string");
    auto message = r.Value(0);
    if (!message.ok()) return message.error();
    // A null message leaves the optional unset, while a string sets it, even an empty one. Other
    // types are refused.
    if (auto* m = std::get_if<std::string>(&*message)) {
      a.message = std::move(*m);
    } else if (!message->IsNull()) {
      return Error::New("standard codec: error message is neither a string nor null");
    }
    auto details = r.Value(0);
    if (!details.ok()) return details.error();
    a.kind = MethodAnswer::Kind::kError;
    a.code = std::move(*c);
    a.details = std::move(*details);
  } else {
    return Error::New("standard codec: unknown envelope");
  }
  NV_RETURN_IF_ERROR(r.TrailingCheck());
  return a;
}

}  // namespace norvale::platform::codec
