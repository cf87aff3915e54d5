// Document types the reader and writer tests declare, one of every member kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mivo/core/json/json_value.h"
#include "mivo/core/text/hex.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/record.h"

namespace mivo::wire_test {

// Nested record for Sample, used there both as an optional member and as a list element. Its count
// names no WhenAbsent choice, and the writer tests expect an empty one as null: Inner{"x",
// std::nullopt} becomes {"name":"x","count":null}.
struct Inner {
  std::string name;
  std::optional<std::uint32_t> count;

  static constexpr std::string_view wire_name = "Inner";
  static constexpr auto wire_members() {
    return std::tuple{wire::member("name", &Inner::name), wire::member("count", &Inner::count)};
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Stops at the first character that is_lower_hex_digit refuses and reports one fixed message.
// Length is not checked, so "ab", "abc" and the empty text all reach the success return.
inline Checked<void> lower_hex_rule(const std::string& text) {
  for (const char c : text) {
    if (!is_lower_hex_digit(c)) return Failure{"digest must be lowercase hex"};
  }
  return {};
}

// A field takes part in reading and writing only through its entry in wire_members, so a new field
// needs both the declaration and the entry, and the expected texts in the writer tests change with
// it.
struct Sample {
  std::uint32_t schema_version = 0;
  std::string text;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<Inner> inner;
  std::vector<std::string> tags;
  TextMap params;
  RootResetReason reason = RootResetReason::first_install;
  std::optional<TouchKind> kind;
  std::vector<Inner> items;
  std::int64_t delta = 0;
  std::uint64_t big = 0;
  std::int32_t small = 0;
  JsonValue raw;
  std::optional<std::uint8_t> response_schema_version;
  std::optional<std::string> digest;

  static constexpr std::string_view wire_name = "Sample";
  static constexpr auto wire_members() {
    using wire::member;
    using wire::WhenAbsent;
    // The order here is the order of the written members, which the golden test compares byte for
    // byte. Three optional members, inner, response_schema_version and digest, vanish when empty,
    // while note and kind stay as null. The digest entry also carries lower_hex_rule.
    return std::tuple{
        member("schema_version", &Sample::schema_version),
        member("text", &Sample::text),
        member("flag", &Sample::flag),
        member("note", &Sample::note),
        member("inner", &Sample::inner, WhenAbsent::left_out),
        member("tags", &Sample::tags),
        member("params", &Sample::params),
        member("reason", &Sample::reason),
        member("kind", &Sample::kind),
        member("items", &Sample::items),
        member("delta", &Sample::delta),
        member("big", &Sample::big),
        member("small", &Sample::small),
        member("raw", &Sample::raw),
        member("response_schema_version", &Sample::response_schema_version, WhenAbsent::left_out),
        member("digest", &Sample::digest, lower_hex_rule, WhenAbsent::left_out),
    };
  }
  // Compares all the fields, raw included, so the read-back test notices a value that is lost or
  // altered on the way.
  friend bool operator==(const Sample&, const Sample&) = default;
};

// One required member of any kind, for the kind table.
template <class T>
struct Holder {
  // The braces value-initialize v, so a number or bool starts at zero or false instead of
  // indeterminate.
  T v{};
  static constexpr std::string_view wire_name = "Holder";
  static constexpr auto wire_members() { return std::tuple{wire::member("v", &Holder::v)}; }
};

// Passes over members it does not know.
struct Acknowledged {
  std::string event_id;
  std::string event_name;
  static constexpr std::string_view wire_name = "Acknowledged";
  static constexpr bool wire_passes_over_unknown = true;
  static constexpr auto wire_members() {
    return std::tuple{wire::member("event_id", &Acknowledged::event_id),
                      wire::member("event_name", &Acknowledged::event_name)};
  }
};

}  // namespace mivo::wire_test
