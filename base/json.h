// JSON reading and writing for every document the system keeps or exchanges.
//
// Reading is two steps: `Parse` turns bytes into a `Value` (bounded in size and
// nesting depth, refusing anything after the one top-level value) and `Decode`
// binds a `Value` to a caller's record, in the manner of Go's encoding/json: a
// record declares its members once in a `DescribeJson(Members&, T&)` function
// found by argument-dependent lookup, and the same declaration drives writing, in
// declared order. `Read` does both steps.
//
//   struct Intent { std::string mode = "fastest"; std::string country_code; };
//   void DescribeJson(json::Members& m, Intent& i) {
//     m.Field("mode", i.mode);
//     m.Field("countryCode", i.country_code, json::kOmitEmpty);
//   }
//   Intent intent;
//   Error err = json::Read(text, intent, {.max_bytes = 2 << 20});   // lenient
//   Error err = json::Read(text, intent, {.strict = true});          // strict
//   std::string out = json::Write(intent);  // {"mode":"fastest"}
//
// Lenient reading (the default): unknown members are ignored, missing members
// and members that are JSON null keep the record's values (its defaults), a
// repeated member takes the last value, a top-level null changes nothing, and a
// member of the wrong JSON type fails. Strict reading refuses unknown members
// (naming them) and repeated members as well.
//
// Errors never quote document bytes: they name members and byte offsets only,
// and each kind wraps one of the sentinels below so callers can map it with Is.
// Nothing in this module throws; nlohmann-json serves as the parser behind a
// boundary that catches everything. Writing is our own, because the system's
// files need Go's number forms ("1", not "1.0") and invalid UTF-8 replaced.
//
// This header declares `Value` without defining it, so the many files that only
// describe records and call Read and Write do not compile the JSON library:
// everything below reaches a Value's contents through functions of json.cpp.
// Code that works with a Value itself (builds one, looks into one, holds one by
// value) includes "base/json_value.h".
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"

namespace norvale::json {

// A parsed JSON value; objects keep their members in document order. Complete in
// "base/json_value.h".
using Value = nlohmann::ordered_json;

// Error kinds. Every reading error wraps exactly one of these (a trailing-data
// error wraps ErrSyntax too).
extern const Error ErrSyntax;          // "invalid JSON"
extern const Error ErrTrailingData;    // "data after the top-level value"
extern const Error ErrTooDeep;         // "JSON nesting too deep"
extern const Error ErrTooLarge;        // "JSON document too large"
extern const Error ErrWrongType;       // "JSON value of the wrong type"
extern const Error ErrUnknownMember;   // "unknown JSON member"
extern const Error ErrRepeatedMember;  // "repeated JSON member"

inline constexpr std::size_t kDefaultMaxBytes = 1 << 20;
inline constexpr int kDefaultMaxDepth = 64;

struct ReadOptions {
  // Refuse unknown members (while decoding) and repeated members (while parsing).
  bool strict = false;
  // Match member names without regard to ASCII case (an exact match is not
  // preferred: the last member of the document that matches wins, as in Go).
  bool fold_case = false;
  // A longer document fails with ErrTooLarge.
  std::size_t max_bytes = kDefaultMaxBytes;
  // Objects and arrays nested deeper fail with ErrTooDeep; a top-level object is
  // at depth 1, a scalar at depth 0.
  int max_depth = kDefaultMaxDepth;
  // Read the first value only and ignore whatever follows it, as a stream
  // decoder reading one value does (for answers of peers that are read so).
  bool first_value_only = false;
};

// One JSON value from `doc`, nothing but JSON white space after it (anything
// at all with first_value_only).
Result<Value> Parse(std::string_view doc, const ReadOptions& opts = {});

// Member flags, combined with |.
enum MemberFlags : unsigned {
  kNoFlags = 0,
  // Leave the member out when writing if it is false, 0, empty text, an empty
  // list or map, an absent optional, or a null or empty raw value.
  kOmitEmpty = 1u << 0,
  // Write this raw value's objects (at every level) with their members in
  // ascending byte order of their names.
  kSortKeys = 1u << 1,
};

// An already-encoded JSON text, written verbatim (null when empty): a method's
// result encoded elsewhere, or parameters kept for a later strict Read. Reading
// a member into it stores the member's value re-encoded compactly.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

namespace detail {
class Encoder;
struct DecodeState;
}  // namespace detail

// The member list of one JSON object, declared by a record's DescribeJson. The
// same declaration reads (from a parsed object) and writes (in declared order);
// DescribeJson must do nothing but declare members.
//
// A member may be: bool; any integer type (read exactly, never through a
// double: a number with a fraction or exponent, or out of the type's range, is
// the wrong type); float or double; std::string; Value (a raw sub-document);
// RawJson; std::optional<T> (set when the member is present and not null;
// written as null when empty, or left out with kOmitEmpty); std::vector<T>;
// std::map or std::unordered_map from std::string to T (written in ascending
// key order); or a record with its own DescribeJson. Lists and maps are
// replaced as a whole; nested records are read over their current values.
class Members {
 public:
  template <typename T>
  Members& Field(std::string_view name, T& field, unsigned flags = kNoFlags);

  // A nested object declared in place rather than by a type of its own.
  Members& Object(std::string_view name, const std::function<void(Members&)>& describe);

  bool reading() const { return state_ != nullptr; }

 private:
  friend void ReadObject(detail::DecodeState&, const Value&, const std::function<void(Members&)>&);
  friend void WriteObject(detail::Encoder&, const std::function<void(Members&)>&);

  Members(detail::DecodeState* state, const Value* object) : state_(state), object_(object) {}
  explicit Members(detail::Encoder* enc) : enc_(enc) {}

  // Reading: the member's value, or null when it is absent or JSON null (or an
  // earlier member failed); records the name as declared.
  const Value* Find(std::string_view name);
  // Writing: emits the member's name.
  void Key(std::string_view name);

  detail::DecodeState* state_ = nullptr;
  const Value* object_ = nullptr;
  std::vector<std::string> declared_;
  detail::Encoder* enc_ = nullptr;
};

// A record type that declares its members.
template <typename T>
concept Described = requires(Members& m, T& t) { DescribeJson(m, t); };

// Binds a parsed value to `out` (only `strict` and `fold_case` of the options
// apply; repeated members were already resolved or refused by Parse). A null
// value changes nothing.
template <typename T>
Error Decode(const Value& v, T& out, const ReadOptions& opts = {});

// Parse and Decode.
template <typename T>
Error Read(std::string_view doc, T& out, const ReadOptions& opts = {});

struct WriteOptions {
  // Objects of raw values at every level in ascending byte order of member names.
  bool sort_keys = false;
};

// Compact JSON (no white space, no line end). Records write their members in
// declared order; a double holding a whole number (below 1e21 in magnitude)
// writes without fraction ("5", not "5.0"), negative zero as "0", NaN and
// infinities as null; invalid UTF-8 in texts and names is replaced with U+FFFD.
template <typename T>
std::string Write(const T& v, const WriteOptions& opts = {});

// Turns every number in `v` into a double, as a Go reader into `any` holds them.
void NumbersToDouble(Value& v);

// The JSON type of `v` as text for messages: "null", "boolean", "number",
// "string", "array", "object".
const char* TypeName(const Value& v);

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

// Shared state of one Decode: options, the member path for messages, the first error.
struct DecodeState {
  bool strict = false;
  bool fold_case = false;
  // The value being decoded is a temporary of Read: raw sub-values may be moved
  // out of it rather than copied.
  bool move_values = false;
  std::vector<std::string> path;  // "intent", "[3]", "mode"
  Error err;
  void WrongType(const Value& got, std::string_view want);
  void OutOfRange(std::string_view want);
  void Unknown(std::string_view name);
};

class PathScope {
 public:
  PathScope(DecodeState& s, std::string segment) : s_(s) { s_.path.push_back(std::move(segment)); }
  ~PathScope() { s_.path.pop_back(); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  DecodeState& s_;
};

class Encoder {
 public:
  explicit Encoder(WriteOptions opts) : opts_(opts) {}
  void Null();
  void Bool(bool b);
  void Int(std::int64_t i);
  void Uint(std::uint64_t u);
  void Double(double d);
  void String(std::string_view s);
  void Raw(std::string_view text);
  void JsonValue(const Value& v, bool sort_keys);
  void BeginObject();
  void Key(std::string_view name);
  void EndObject();
  void BeginArray();
  void EndArray();
  bool sort_keys() const { return opts_.sort_keys; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  WriteOptions opts_;
  std::string out_;
  // One entry per open container: whether it is an array, and whether it has
  // had an element yet.
  struct Frame {
    bool array;
    bool any;
  };
  std::vector<Frame> frames_;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T, typename H, typename E, typename A>
struct IsStringMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

bool ReadSigned(DecodeState& s, const Value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out);
bool ReadUnsigned(DecodeState& s, const Value& v, std::uint64_t hi, std::uint64_t& out);
std::string MapKeySegment(std::string_view key);
bool IsEmptyValue(const Value& v);

// A Value's contents as the templates here see them. They are functions of
// json.cpp so that the templates never need Value's definition.
bool IsNull(const Value& v);
bool IsBool(const Value& v);
bool IsNumber(const Value& v);
bool IsString(const Value& v);
bool IsArray(const Value& v);
bool IsObject(const Value& v);
bool BoolOf(const Value& v);
double DoubleOf(const Value& v);
const std::string& StringOf(const Value& v);
// Elements of an array, members of an object (in their order).
std::size_t ArraySize(const Value& v);
const Value& ArrayElement(const Value& v, std::size_t i);
std::size_t ObjectSize(const Value& v);
const std::string& MemberName(const Value& v, std::size_t i);
const Value& MemberValue(const Value& v, std::size_t i);
// out = v, moving v's contents when the decode may (s.move_values).
void StoreValue(DecodeState& s, const Value& v, Value& out);

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T> || std::floating_point<T>) {
    return v == 0;
  } else if constexpr (std::same_as<T, std::string>) {
    return v.empty();
  } else if constexpr (std::same_as<T, Value>) {
    return IsEmptyValue(v);
  } else if constexpr (std::same_as<T, RawJson>) {
    return v.text.empty() || v.text == "null";
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records are never empty, as in Go
  }
}

template <typename T>
void DecodeValue(DecodeState& s, const Value& v, T& out);

}  // namespace detail

void ReadObject(detail::DecodeState& s, const Value& v, const std::function<void(Members&)>& describe);
void WriteObject(detail::Encoder& enc, const std::function<void(Members&)>& describe);

template <typename T>
void EncodeTo(detail::Encoder& enc, const T& v, unsigned flags) {
  using detail::IsOptional, detail::IsStringMap, detail::IsVector;
  if constexpr (std::same_as<T, bool>) {
    enc.Bool(v);
  } else if constexpr (detail::Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      enc.Int(static_cast<std::int64_t>(v));
    } else {
      enc.Uint(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::floating_point<T>) {
    enc.Double(static_cast<double>(v));
  } else if constexpr (std::same_as<T, std::string>) {
    enc.String(v);
  } else if constexpr (std::same_as<T, Value>) {
    enc.JsonValue(v, (flags & kSortKeys) != 0 || enc.sort_keys());
  } else if constexpr (std::same_as<T, RawJson>) {
    enc.Raw(v.text);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      EncodeTo(enc, *v, flags);
    } else {
      enc.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    enc.BeginArray();
    for (const auto& e : v) EncodeTo(enc, e, flags);
    enc.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    enc.BeginObject();
    if constexpr (requires { v.key_comp(); }) {
      for (const auto& [k, e] : v) {
        enc.Key(k);
        EncodeTo(enc, e, flags);
      }
    } else {
      std::vector<const typename T::value_type*> sorted;
      sorted.reserve(v.size());
      for (const auto& kv : v) sorted.push_back(&kv);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (const auto* kv : sorted) {
        enc.Key(kv->first);
        EncodeTo(enc, kv->second, flags);
      }
    }
    enc.EndObject();
  } else {
    static_assert(Described<T>, "json: a member type needs DescribeJson(json::Members&, T&)");
    // Declaring members only reads them when writing; the record is not changed.
    WriteObject(enc, [&v](Members& m) { DescribeJson(m, const_cast<T&>(v)); });
  }
}

namespace detail {

template <typename T>
void DecodeValue(DecodeState& s, const Value& v, T& out) {
  if constexpr (std::same_as<T, bool>) {
    if (!IsBool(v)) return s.WrongType(v, "a boolean");
    out = BoolOf(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t i = 0;
      if (ReadSigned(s, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), i)) out = static_cast<T>(i);
    } else {
      std::uint64_t u = 0;
      if (ReadUnsigned(s, v, std::numeric_limits<T>::max(), u)) out = static_cast<T>(u);
    }
  } else if constexpr (std::floating_point<T>) {
    if (!IsNumber(v)) return s.WrongType(v, "a number");
    const double d = DoubleOf(v);
    if constexpr (std::same_as<T, float>) {
      if (d > std::numeric_limits<float>::max() || d < std::numeric_limits<float>::lowest()) {
        return s.OutOfRange("a number");
      }
    }
    out = static_cast<T>(d);
  } else if constexpr (std::same_as<T, std::string>) {
    if (!IsString(v)) return s.WrongType(v, "a string");
    out = StringOf(v);
  } else if constexpr (std::same_as<T, Value>) {
    StoreValue(s, v, out);
  } else if constexpr (std::same_as<T, RawJson>) {
    out.text = Write(v);
  } else if constexpr (IsOptional<T>::value) {
    if (IsNull(v)) {
      out.reset();
      return;
    }
    typename T::value_type inner{};
    DecodeValue(s, v, inner);
    if (!s.err) out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!IsArray(v)) return s.WrongType(v, "an array");
    T result;
    const std::size_t n = ArraySize(v);
    result.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Value& e = ArrayElement(v, i);
      auto& slot = result.emplace_back();
      if (!IsNull(e)) {
        std::string index = "[";  // built piecewise: g++ 12 -O3 warns falsely on "[" + to_string(i)
        index += std::to_string(i);
        index += ']';
        PathScope scope(s, index);
        DecodeValue(s, e, slot);
        if (s.err) return;
      }
    }
    out = std::move(result);
  } else if constexpr (IsStringMap<T>::value) {
    if (!IsObject(v)) return s.WrongType(v, "an object");
    T result;
    const std::size_t n = ObjectSize(v);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& k = MemberName(v, i);
      const Value& e = MemberValue(v, i);
      typename T::mapped_type slot{};
      if (!IsNull(e)) {
        PathScope scope(s, MapKeySegment(k));
        DecodeValue(s, e, slot);
        if (s.err) return;
      }
      result.insert_or_assign(k, std::move(slot));
    }
    out = std::move(result);
  } else {
    static_assert(Described<T>, "json: a member type needs DescribeJson(json::Members&, T&)");
    ReadObject(s, v, [&out](Members& m) { DescribeJson(m, out); });
  }
}

}  // namespace detail

template <typename T>
Members& Members::Field(std::string_view name, T& field, unsigned flags) {
  if (state_) {
    const Value* v = Find(name);
    if (v) {
      detail::PathScope scope(*state_, std::string(name));
      detail::DecodeValue(*state_, *v, field);
    }
  } else if (enc_) {
    if ((flags & kOmitEmpty) && detail::IsEmpty(field)) return *this;
    Key(name);
    EncodeTo(*enc_, field, flags);
  }
  return *this;
}

namespace detail {

// DecodeValue for one caller's type behind a plain function pointer, so that the
// steps around it (parsing, null, exceptions) live in json.cpp.
using DecodeFn = void (*)(DecodeState& s, const Value& v, void* out);

template <typename T>
void DecodeInto(DecodeState& s, const Value& v, void* out) {
  DecodeValue(s, v, *static_cast<T*>(out));
}

// Decodes v (a null changes nothing) and returns the first error; nothing thrown
// inside crosses the module boundary.
Error DecodeWith(DecodeState& s, const Value& v, DecodeFn decode, void* out);
// Parse, then DecodeWith over the parsed document, whose raw sub-values are moved
// rather than copied.
Error ParseAndDecode(std::string_view doc, const ReadOptions& opts, DecodeFn decode, void* out);

}  // namespace detail

template <typename T>
Error Decode(const Value& v, T& out, const ReadOptions& opts) {
  detail::DecodeState s{.strict = opts.strict, .fold_case = opts.fold_case};
  return detail::DecodeWith(s, v, &detail::DecodeInto<T>, &out);
}

template <typename T>
Error Read(std::string_view doc, T& out, const ReadOptions& opts) {
  return detail::ParseAndDecode(doc, opts, &detail::DecodeInto<T>, &out);
}

template <typename T>
std::string Write(const T& v, const WriteOptions& opts) {
  detail::Encoder enc(opts);
  EncodeTo(enc, v, kNoFlags);
  return enc.Take();
}

}  // namespace norvale::json
