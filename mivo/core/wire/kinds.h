// The value kinds of the library's documents: for each C++ type a member can
// have, what JSON it accepts from text (through a JsonCursor, in the order
// written) and from a parsed JsonValue, and how it is written. A new kind is
// added by specialising WireKind<T> with `expected`, the two `read`s and `write`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mivo/core/json/json_cursor.h"
#include "mivo/core/json/json_number.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/wire/json_writer.h"
#include "mivo/core/wire/read_failure.h"
#include "mivo/core/wire/record.h"

namespace mivo::wire {

// Declared without a body, so using a member type that has no specialisation fails to compile
// instead of falling back to a default.
template <class T>
struct WireKind;

// The most a list read from a parsed array reserves before its elements are read.
inline constexpr std::size_t kListReserveBytes = std::size_t{1} << 20;

namespace detail {

// Names the type for error messages. Signed and unsigned integers share the default branch, while
// floating-point numbers stay apart because the integer kinds refuse them.
inline std::string_view value_type_name(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return "boolean";
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::array: return "array";
    case JsonValue::value_t::object: return "object";
    case JsonValue::value_t::number_float: return "floating-point number";
    default: return "integer";
  }
}

inline ReadFailure wrong_type(std::string_view expected, std::string_view found) {
  return {ReadFailureKind::wrong_type, "expected " + std::string(expected) + ", found " + std::string(found)};
}

inline ReadFailure unreadable() {
  return {ReadFailureKind::unreadable_text, "text cannot be held as UTF-8 or a number is out of range"};
}

// Types not listed fall to the last branch, so a further integer type, such as a 16-bit one, needs
// its own branch here or its messages name the wrong width.
template <class T>
std::string_view integer_kind_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "unsigned 8-bit integer";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "unsigned 32-bit integer";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "unsigned 64-bit integer";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "signed 32-bit integer";
  else return "signed 64-bit integer";
}

// Takes the number as text, so a value too large for any C++ integer can still be quoted in the
// message.
template <class T>
ReadFailure out_of_range(std::string_view number) {
  return {ReadFailureKind::out_of_range,
          "number " + std::string(number) + " does not fit " + std::string(integer_kind_name<T>())};
}

}  // namespace detail

// Integers: a number without fraction and exponent, within the type's range.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct WireKind<T> {
  static std::string_view expected() { return detail::integer_kind_name<T>(); }

  // The type is checked before the number is taken, so a mismatch can name both types, and a
  // failed read after that means the number itself was unreadable. The output is assigned only
  // once every check has passed.
  static ReadStatus read(JsonCursor& c, T& out) {
    const JsonType type = c.peek();
    if (type != JsonType::number) return detail::wrong_type(expected(), json_type_name(type));
    std::string_view text;
    if (!c.read_number(text)) return detail::unreadable();
    // A number such as 1.5 counts as a wrong type and not as out of range, matching what the
    // JsonValue overload reports for a floating-point value.
    if (!json_number_is_integer(text)) return detail::wrong_type(expected(), "floating-point number");
    if constexpr (std::is_unsigned_v<T>) {
      const std::optional<std::uint64_t> v = json_number_to_u64(text);
      // An empty result means the text does not fit 64 bits; the comparison then narrows to T. For
      // an 8-bit type 255 passes and 256 fails.
      if (!v || *v > std::numeric_limits<T>::max()) return detail::out_of_range<T>(text);
      out = static_cast<T>(*v);
    } else {
      const std::optional<std::int64_t> v = json_number_to_i64(text);
      // Both ends are compared in 64 bits before the cast, so 2147483648 is refused for a 32-bit
      // type instead of wrapping to a negative number.
      if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
        return detail::out_of_range<T>(text);
      }
      out = static_cast<T>(*v);
    }
    return {};
  }

  static ReadStatus read(const JsonValue& v, T& out) {
    // This test must come first: is_number_integer() is true for unsigned values as well, and
    // reading 9223372036854775808 as a signed 64-bit number would turn it negative.
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      // The limit is cast to unsigned so that both sides have the same signedness; the maximum of
      // T is never negative, so the cast keeps its value.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return detail::out_of_range<T>(std::to_string(u));
      }
      out = static_cast<T>(u);
      return {};
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // The sign is tested before the cast, because -1 becomes 18446744073709551615 as an
        // unsigned number and would pass the limit of a 64-bit type.
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
          return detail::out_of_range<T>(std::to_string(i));
        }
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
          return detail::out_of_range<T>(std::to_string(i));
        }
      }
      out = static_cast<T>(i);
      return {};
    }
    return detail::wrong_type(expected(), detail::value_type_name(v));
  }

  static void write(JsonWriter& w, T value) {
    // The value widens to 64 bits here, so an 8-bit integer is written as a number and not as a
    // character.
    if constexpr (std::is_unsigned_v<T>) w.unsigned_integer(value);
    else w.integer(value);
  }
};

template <>
struct WireKind<bool> {
  static std::string_view expected() { return "boolean"; }
  static ReadStatus read(JsonCursor& c, bool& out) {
    // Only JSON true and false are accepted; 0, 1 and "true" are wrong types.
    const JsonType type = c.peek();
    if (type != JsonType::boolean) return detail::wrong_type(expected(), json_type_name(type));
    if (!c.read_boolean(out)) return detail::unreadable();
    return {};
  }
  static ReadStatus read(const JsonValue& v, bool& out) {
    if (!v.is_boolean()) return detail::wrong_type(expected(), detail::value_type_name(v));
    out = v.get<bool>();
    return {};
  }
  static void write(JsonWriter& w, bool value) { w.boolean(value); }
};

template <>
struct WireKind<std::string> {
  static std::string_view expected() { return "string"; }
  static ReadStatus read(JsonCursor& c, std::string& out) {
    const JsonType type = c.peek();
    if (type != JsonType::string) return detail::wrong_type(expected(), json_type_name(type));
    if (!c.read_string(out)) return detail::unreadable();
    return {};
  }
  static ReadStatus read(const JsonValue& v, std::string& out) {
    if (!v.is_string()) return detail::wrong_type(expected(), detail::value_type_name(v));
    // Binds to the string held in the value, so the text is copied once, into the output.
    out = v.get_ref<const std::string&>();
    return {};
  }
  static void write(JsonWriter& w, const std::string& value) { w.string(value); }
};

// A list: a JSON array whose every element is of the element's kind.
template <class T>
struct WireKind<std::vector<T>> {
  static std::string_view expected() { return "array"; }
  // A wrong type is reported before the output is touched. Once the array has begun, the old
  // contents are gone, and a failing element leaves a partly filled list, so callers must not use
  // the output after a failure.
  static ReadStatus read(JsonCursor& c, std::vector<T>& out) {
    const JsonType type = c.peek();
    if (type != JsonType::array) return detail::wrong_type(expected(), json_type_name(type));
    out.clear();
    c.begin_array();
    while (c.next_element()) {
      // The element is created first and read in place. Its failure is returned unchanged, so the
      // message speaks of the element's kind and not of the array.
      if (ReadStatus s = WireKind<T>::read(c, out.emplace_back()); !s) return s;
    }
    // The loop ends both at the closing bracket and on broken input; only this check tells a
    // complete list from a cut one.
    if (c.failed()) return detail::unreadable();
    return {};
  }
  static ReadStatus read(const JsonValue& v, std::vector<T>& out) {
    if (!v.is_array()) return detail::wrong_type(expected(), detail::value_type_name(v));
    out.clear();
    // Room for at most 1 MiB of entries up front; a longer list grows as read.
    out.reserve(std::min<std::size_t>(v.size(), kListReserveBytes / sizeof(T)));
    // Entries keep the array's order, and the first one of the wrong kind ends the read.
    for (const JsonValue& element : v) {
      if (ReadStatus s = WireKind<T>::read(element, out.emplace_back()); !s) return s;
    }
    return {};
  }
  static void write(JsonWriter& w, const std::vector<T>& value) {
    w.begin_array();
    for (const T& element : value) WireKind<T>::write(w, element);
    w.end_array();
  }
};

// A text map: a JSON object whose every member value is a string.
template <>
struct WireKind<TextMap> {
  static std::string_view expected() { return "object of strings"; }
  // As with lists, a failure after the clear leaves the members read so far in the output.
  static ReadStatus read(JsonCursor& c, TextMap& out) {
    const JsonType type = c.peek();
    if (type != JsonType::object) return detail::wrong_type(expected(), json_type_name(type));
    out.clear();
    c.begin_object();
    std::string name;
    std::string text;
    while (c.next_member(name)) {
      if (ReadStatus s = WireKind<std::string>::read(c, text); !s) return s;
      // A name that occurs twice keeps its last value. Both strings are moved from here and filled
      // again on the next round.
      out.insert_or_assign(std::move(name), std::move(text));
    }
    // Needed because running out of members and failing inside the object both end the loop.
    if (c.failed()) return detail::unreadable();
    return {};
  }
  static ReadStatus read(const JsonValue& v, TextMap& out) {
    if (!v.is_object()) return detail::wrong_type(expected(), detail::value_type_name(v));
    out.clear();
    for (const auto& [name, member] : v.items()) {
      // Gives the same message as the string kind, so text and parsed input report a bad member
      // alike.
      if (!member.is_string()) return detail::wrong_type("string", detail::value_type_name(member));
      // Members come in ascending order of names, so each belongs at the end of the map and the
      // hint spares a search.
      out.emplace_hint(out.end(), name, member.get_ref<const std::string&>());
    }
    return {};
  }
  static void write(JsonWriter& w, const TextMap& value) {
    w.begin_object();
    for (const auto& [name, text] : value) {
      w.key(name);
      w.string(text);
    }
    w.end_object();
  }
};

// A raw value: any JSON value, kept as parsed.
template <>
struct WireKind<JsonValue> {
  static std::string_view expected() { return "any JSON value"; }
  // Works in two steps: the cursor steps over the whole value and hands back its text, then that
  // text is parsed by itself into a tree. The output changes only if both succeed.
  static ReadStatus read(JsonCursor& c, JsonValue& out) {
    const std::string_view text = c.skip_value();
    // Must be checked before parsing, since the returned text means nothing once the cursor has
    // failed.
    if (c.failed()) return detail::unreadable();
    std::optional<JsonValue> value = json_parse_value(text);
    if (!value) return detail::unreadable();
    out = std::move(*value);
    return {};
  }
  // Cannot fail, as every JSON value is acceptable; the whole tree is copied.
  static ReadStatus read(const JsonValue& v, JsonValue& out) {
    out = v;
    return {};
  }
  static void write(JsonWriter& w, const JsonValue& value) { w.value(value); }
};

}  // namespace mivo::wire
