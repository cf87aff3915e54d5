// Reading records and enumerations, from JSON text (members visited in the
// order written) or from a parsed JsonValue (members visited in ascending byte
// order of names), under one set of rules: names matched exactly, unknown
// members refused (unless the record passes over them), the first member in
// visit order whose value fails its kind fails the read, then the first required
// member missing in declaration order; optional members read null and absence
// alike as none; a record may also be given as an array with exactly one element
// per member in declaration order (or, for a record that allows it, without a
// run of optional members at the end); an enumeration as its spelling or as a
// one-member object naming it with the value null. A failed read gives no record.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "mivo/core/json/json_cursor.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/wire/kinds.h"
#include "mivo/core/wire/read_failure.h"
#include "mivo/core/wire/record.h"

namespace mivo::wire {

namespace detail {

inline bool take_null(JsonCursor& c) {
  if (c.peek() != JsonType::null) return false;
  return c.read_null();
}
inline bool take_null(const JsonValue& v) { return v.is_null(); }

inline ReadFailure in_member(std::string_view name, ReadFailure f) {
  f.description = "member \"" + std::string(name) + "\": " + f.description;
  return f;
}

template <class M, class Owner, class Source>
ReadStatus read_member(const M& m, Source&& src, Owner& out) {
  using Inner = typename M::inner_type;
  auto& field = out.*(m.field);
  Inner* target = nullptr;
  if constexpr (M::optional) {
    if (take_null(src)) {
      if constexpr (rule_refuses_null<std::remove_cvref_t<decltype(m.rule)>>) {
        return in_member(m.name, {ReadFailureKind::wrong_type, "null is not allowed"});
      }
      field.reset();
      return {};
    }
    target = &field.emplace();
  } else {
    target = &field;
  }
  if (ReadStatus s = WireKind<Inner>::read(src, *target); !s) return in_member(m.name, s.failure());
  if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(m.rule)>, NoRule>) {
    if (Checked<void> r = m.rule(*target); !r) {
      return in_member(m.name, {ReadFailureKind::rule, std::string(r.failure().text())});
    }
  }
  return {};
}

// Reads the member at a run-time index of the declaration.
template <Record T, class Source, std::size_t... I>
ReadStatus read_member_at(std::size_t index, Source&& src, T& out, std::index_sequence<I...>) {
  ReadStatus status;
  (void)((index == I ? (status = read_member(std::get<I>(RecordInfo<T>::members), src, out), true) : false) ||
         ...);
  return status;
}

template <Record T>
std::size_t find_member(std::string_view name) {
  std::size_t found = RecordInfo<T>::size;
  std::size_t i = 0;
  std::apply([&](const auto&... m) { (void)(((m.name == name) ? (found = i, true) : (++i, false)) || ...); },
             RecordInfo<T>::members);
  return found;
}

template <Record T>
std::string member_names() {
  std::string names;
  std::apply([&](const auto&... m) { ((names += (names.empty() ? "" : ", "), names += m.name), ...); },
             RecordInfo<T>::members);
  return names;
}

template <Record T>
bool member_optional(std::size_t index) {
  bool optional = false;
  std::size_t i = 0;
  std::apply([&](const auto&... m) { ((optional = (i++ == index) ? m.optional : optional), ...); },
             RecordInfo<T>::members);
  return optional;
}

template <Record T>
std::string_view member_name(std::size_t index) {
  std::string_view name;
  std::size_t i = 0;
  std::apply([&](const auto&... m) { ((name = (i++ == index) ? m.name : name), ...); }, RecordInfo<T>::members);
  return name;
}

template <Record T>
ReadFailure unknown_member(std::string_view name) {
  return {ReadFailureKind::unknown_member, "unknown member \"" + std::string(name) + "\" of " +
                                               std::string(RecordSpec<T>::name) + ", expected " +
                                               member_names<T>()};
}

// The fewest elements the array form accepts: every member, or, for a record
// that drops trailing optionals, up to its last required member.
template <Record T>
std::size_t array_min_length() {
  if constexpr (!RecordSpec<T>::array_drops_trailing_optionals) {
    return RecordInfo<T>::size;
  } else {
    std::size_t min = 0;
    for (std::size_t i = 0; i < RecordInfo<T>::size; ++i) {
      if (!member_optional<T>(i)) min = i + 1;
    }
    return min;
  }
}

// An array form that ends after `taken` elements, before a member it needs.
template <Record T>
ReadFailure short_array(std::size_t taken) {
  const std::size_t n = RecordInfo<T>::size;
  return {ReadFailureKind::wrong_shape, "invalid length " + std::to_string(taken) + ", expected struct " +
                                            std::string(RecordSpec<T>::name) + " with " + std::to_string(n) +
                                            (n == 1 ? " element" : " elements")};
}

// An array form with elements left over after the last member.
inline ReadFailure surplus_array(std::size_t length) {
  return {ReadFailureKind::wrong_shape,
          "invalid length " + std::to_string(length) + ", expected fewer elements in array"};
}

// After the visit: the first required member missing in declaration order.
template <Record T>
ReadStatus check_required(const std::array<bool, RecordInfo<T>::size>& seen) {
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i] && !member_optional<T>(i)) {
      return ReadFailure{ReadFailureKind::missing_member,
                         "missing member \"" + std::string(member_name<T>(i)) + "\" of " +
                             std::string(RecordSpec<T>::name)};
    }
  }
  return {};
}

template <Record T>
ReadStatus read_record_into(JsonCursor& c, T& out) {
  constexpr std::size_t n = RecordInfo<T>::size;
  constexpr auto indices = std::make_index_sequence<n>();
  const JsonType type = c.peek();
  if (type == JsonType::array) {
    c.begin_array();
    for (std::size_t i = 0; i < n; ++i) {
      if (!c.next_element()) {
        if (c.failed()) return unreadable();
        return i >= array_min_length<T>() ? ReadStatus{} : ReadStatus{short_array<T>(i)};
      }
      if (ReadStatus s = read_member_at(i, c, out, indices); !s) return s;
    }
    if (c.next_element()) {
      std::size_t length = n + 1;
      while (!c.failed() && (c.skip_value(), c.next_element())) ++length;
      if (c.failed()) return unreadable();
      return surplus_array(length);
    }
    if (c.failed()) return unreadable();
    return {};
  }
  if (type != JsonType::object) return wrong_type(std::string(RecordSpec<T>::name) + " object", json_type_name(type));
  c.begin_object();
  std::array<bool, n> seen{};
  std::string name;
  while (c.next_member(name)) {
    const std::size_t index = find_member<T>(name);
    if (index == n) {
      if (!RecordSpec<T>::passes_over_unknown) return unknown_member<T>(name);
      c.skip_value();
      continue;
    }
    if (seen[index]) return ReadFailure{ReadFailureKind::duplicate_member, "duplicate member \"" + name + "\""};
    seen[index] = true;
    if (ReadStatus s = read_member_at(index, c, out, indices); !s) return s;
  }
  if (c.failed()) return unreadable();
  return check_required<T>(seen);
}

template <Record T>
ReadStatus read_record_into(const JsonValue& v, T& out) {
  constexpr std::size_t n = RecordInfo<T>::size;
  constexpr auto indices = std::make_index_sequence<n>();
  if (v.is_array()) {
    if (v.size() < array_min_length<T>()) return short_array<T>(v.size());
    if (v.size() > n) return surplus_array(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (ReadStatus s = read_member_at(i, v[i], out, indices); !s) return s;
    }
    return {};
  }
  if (!v.is_object()) return wrong_type(std::string(RecordSpec<T>::name) + " object", value_type_name(v));
  std::array<bool, n> seen{};
  for (const auto& [name, member] : v.items()) {
    const std::size_t index = find_member<T>(name);
    if (index == n) {
      if (!RecordSpec<T>::passes_over_unknown) return unknown_member<T>(name);
      continue;
    }
    seen[index] = true;
    if (ReadStatus s = read_member_at(index, member, out, indices); !s) return s;
  }
  return check_required<T>(seen);
}

template <Enumeration E>
std::string spelling_list() {
  std::string list;
  for (const std::string_view s : EnumSpec<E>::spellings) {
    if (!list.empty()) list += ", ";
    list += s;
  }
  return list;
}

template <Enumeration E>
ReadStatus enum_from_name(std::string_view name, E& out) {
  if (const std::optional<E> e = enum_from_spelling<E>(name)) {
    out = *e;
    return {};
  }
  return ReadFailure{ReadFailureKind::unknown_spelling, "\"" + std::string(name) + "\" is not a spelling of " +
                                                            std::string(EnumSpec<E>::name) + " (" +
                                                            spelling_list<E>() + ")"};
}

inline ReadFailure not_single_key() {
  return {ReadFailureKind::wrong_shape, "expected a map with a single key"};
}
inline ReadFailure not_unit() { return {ReadFailureKind::wrong_shape, "expected a unit value (null)"}; }

template <Enumeration E>
ReadStatus read_enumeration_into(JsonCursor& c, E& out) {
  const JsonType type = c.peek();
  std::string name;
  if (type == JsonType::string) {
    if (!c.read_string(name)) return unreadable();
    return enum_from_name(name, out);
  }
  if (type != JsonType::object) return wrong_type("string or map", json_type_name(type));
  c.begin_object();
  if (!c.next_member(name)) return c.failed() ? unreadable() : not_single_key();
  const bool unit = c.peek() == JsonType::null;
  c.skip_value();
  std::string other;
  if (c.next_member(other)) return not_single_key();
  if (c.failed()) return unreadable();
  if (!unit) return not_unit();
  return enum_from_name(name, out);
}

template <Enumeration E>
ReadStatus read_enumeration_into(const JsonValue& v, E& out) {
  if (v.is_string()) return enum_from_name(v.get_ref<const std::string&>(), out);
  if (!v.is_object()) return wrong_type("string or map", value_type_name(v));
  if (v.size() != 1) return not_single_key();
  const auto it = v.begin();
  if (!it.value().is_null()) return not_unit();
  return enum_from_name(it.key(), out);
}

}  // namespace detail

// Defined in writer.h.
template <Record T>
void write_record(JsonWriter& w, const T& value);

template <Record T>
struct WireKind<T> {
  static std::string_view expected() { return RecordSpec<T>::name; }
  static ReadStatus read(JsonCursor& c, T& out) { return detail::read_record_into(c, out); }
  static ReadStatus read(const JsonValue& v, T& out) { return detail::read_record_into(v, out); }
  static void write(JsonWriter& w, const T& value) { write_record(w, value); }
};

template <Enumeration E>
struct WireKind<E> {
  static std::string_view expected() { return EnumSpec<E>::name; }
  static ReadStatus read(JsonCursor& c, E& out) { return detail::read_enumeration_into(c, out); }
  static ReadStatus read(const JsonValue& v, E& out) { return detail::read_enumeration_into(v, out); }
  static void write(JsonWriter& w, E value) { w.string(spelling(value)); }
};

// Reads one value of any kind from a JSON text that the strict check accepted
// (normally through json_decode_document); the whole text must be that value.
template <class T>
ReadResult<T> read_wire_text(std::string_view checked_text) {
  JsonCursor c(checked_text);
  T out{};
  if (ReadStatus s = WireKind<T>::read(c, out); !s) return s.failure();
  if (c.peek() != JsonType::end || c.failed()) return detail::unreadable();
  return out;
}

// Reads one value of any kind from a parsed JSON value.
template <class T, class V>
  requires std::same_as<V, JsonValue>
ReadResult<T> read_wire_value(const V& value) {
  T out{};
  if (ReadStatus s = WireKind<T>::read(value, out); !s) return s.failure();
  return out;
}

template <Record T>
ReadResult<T> read_record(std::string_view checked_text) {
  return read_wire_text<T>(checked_text);
}
template <Record T, class V>
  requires std::same_as<V, JsonValue>
ReadResult<T> read_record(const V& value) {
  return read_wire_value<T>(value);
}

template <Enumeration E>
ReadResult<E> read_enumeration(std::string_view checked_text) {
  return read_wire_text<E>(checked_text);
}
template <Enumeration E, class V>
  requires std::same_as<V, JsonValue>
ReadResult<E> read_enumeration(const V& value) {
  return read_wire_value<E>(value);
}

}  // namespace mivo::wire
