// The rules for what the measurement client records: event and user-property
// names must fit the measurement service's naming rules and stay clear of the
// names it keeps for itself, long texts are cut, and event parameter values are
// reduced to text, integer or floating point. Everything found is a Problem
// that says whether the whole event or property is refused, one parameter is
// dropped, or a value was cut; the rules themselves never fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace norvale::msdk::guard {

// How serious a finding is.
enum class Kind : int {
  kRefused = 0,       // the whole event or user property is not recorded
  kDroppedParam = 1,  // one parameter is dropped; the event is recorded without it
  kTruncated = 2,     // a value was cut; it is recorded cut
};

struct Problem {
  Kind kind = Kind::kRefused;
  std::string msg;
  bool operator==(const Problem&) const = default;
};

struct Value;

// A list and a map of values, as a caller's parameter value may hold them.
struct List {
  std::vector<Value> items;
};
struct Map {
  std::vector<std::pair<std::string, Value>> items;
};
struct None {};

// An event parameter's value as the caller gave it: a closed set of kinds.
struct Value {
  std::variant<None, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
               std::uint32_t, std::uint64_t, float, double, std::string, List, Map>
      v;

  Value() = default;
  template <typename T>
  Value(T x) : v(std::move(x)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* s) : v(std::string(s)) {}  // NOLINT(google-explicit-constructor)
};

// The caller's parameters, by name; the rules take them in ascending byte order.
using Params = std::map<std::string, Value>;

// An accepted parameter: its name and exactly one of text, integer, float.
struct Param {
  std::string name;
  std::variant<std::string, std::int64_t, double> value;
  bool operator==(const Param&) const = default;
};

inline constexpr std::size_t kMaxEventName = 40;
inline constexpr std::size_t kMaxParamName = 40;
inline constexpr std::size_t kMaxPropertyName = 24;
inline constexpr std::size_t kMaxParams = 25;
inline constexpr std::size_t kMaxParamText = 100;
inline constexpr std::size_t kMaxPropertyValue = 36;
// User properties not beginning with "_"; enforced by the core.
inline constexpr std::size_t kMaxUserProperties = 25;

struct EventResult {
  bool accepted = false;
  std::vector<Param> params;  // in ascending byte order of their names
  std::vector<Problem> problems;
};

struct PropertyResult {
  bool accepted = false;
  std::string value;  // perhaps cut
  std::vector<Problem> problems;
};

// The message of the first failing name check, empty when `name` passes.
std::string checkName(std::string_view name, std::size_t max);

EventResult Event(std::string_view name, const Params& params);

// One parameter's value: the Param and, when there is one, the problem (with
// the parameter's own message, without the event's name).
std::pair<std::optional<Param>, std::optional<Problem>> value(std::string_view name, const Value& v);

PropertyResult UserProperty(std::string_view name, std::string_view value);

// Unicode characters of `s`: code points of its UTF-8, each byte outside a
// well-formed sequence counting as one.
std::size_t characters(std::string_view s);
// The first `n` characters of `s` (as `characters` counts them).
std::string_view cut(std::string_view s, std::size_t n);

}  // namespace norvale::msdk::guard
