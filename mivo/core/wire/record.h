// How a document type of the library declares itself to the reading and writing
// layer: a record lists its members once, in declaration order (which is also
// the write order and the order of the array form), each with its name, the
// field it fills, how an absent optional member is written, and optionally a
// rule applied to the value while reading. An enumeration lists its spellings in
// the order of its values. Everything else (kinds, null and absence, unknown
// members, the two input forms) follows from these declarations.
//
//   struct PublicJwk {
//     std::string kty, crv, x, y;
//     static constexpr std::string_view wire_name = "PublicJwk";
//     static constexpr auto wire_members() {
//       return std::tuple{wire::member("kty", &PublicJwk::kty), ...};
//     }
//   };
//
// A member's kind comes from its field's type: std::string (text), bool,
// std::uint8_t/uint32_t/uint64_t, std::int32_t/int64_t, std::vector<X> (list of
// X), TextMap (text map), another record, an enumeration, JsonValue (raw value);
// std::optional<X> makes it optional. A record that passes over members it does
// not know says so with `static constexpr bool wire_passes_over_unknown = true;`.
// A record whose array form may leave out a run of optional members at its end
// says so with `static constexpr bool wire_array_drops_trailing_optionals = true;`
// (otherwise the array form has exactly one element per member).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "mivo/core/checked.h"

namespace mivo {

// A JSON object of texts, kept in ascending byte order of its keys.
using TextMap = std::map<std::string, std::string>;

namespace wire {

// How a document writes an optional member that is absent.
enum class WhenAbsent : std::uint8_t { null, left_out };

// No rule applied while reading.
struct NoRule {};

template <class T>
struct OptionalTraits {
  static constexpr bool optional = false;
  using inner = T;
};
template <class T>
struct OptionalTraits<std::optional<T>> {
  static constexpr bool optional = true;
  using inner = T;
};

template <class Owner, class T, class Rule = NoRule>
struct Member {
  using owner_type = Owner;
  using value_type = T;
  using inner_type = typename OptionalTraits<T>::inner;
  static constexpr bool optional = OptionalTraits<T>::optional;

  std::string_view name;
  T Owner::*field;
  WhenAbsent when_absent;
  Rule rule;
};

template <class Owner, class T>
constexpr Member<Owner, T> member(std::string_view name, T Owner::*field,
                                  WhenAbsent when_absent = WhenAbsent::null) {
  return {name, field, when_absent, {}};
}

// A member whose value must also pass `rule` (a callable giving Checked<void>
// for the member's value) while it is read; the rule's failure text becomes the
// read failure's description.
template <class Owner, class T, class Rule>
  requires std::invocable<const Rule&, const typename OptionalTraits<T>::inner&>
constexpr Member<Owner, T, Rule> member(std::string_view name, T Owner::*field, Rule rule,
                                        WhenAbsent when_absent = WhenAbsent::null) {
  return {name, field, when_absent, rule};
}

// The rule of an optional member that may be left out but never given as null:
// null fails reading as a wrong type; any other value passes.
struct NullRefused {
  static constexpr bool refuses_null = true;
  template <class V>
  constexpr Checked<void> operator()(const V&) const {
    return {};
  }
};

template <class Rule>
inline constexpr bool rule_refuses_null = requires { Rule::refuses_null; };

// The declaration of a record type; by default taken from the type's own
// `wire_name` and `wire_members()`, specialise it for a type declared elsewhere.
template <class T>
struct RecordSpec {};

template <class T>
  requires requires {
    T::wire_members();
    T::wire_name;
  }
struct RecordSpec<T> {
  static constexpr std::string_view name = T::wire_name;
  static constexpr auto members() { return T::wire_members(); }
  static constexpr bool passes_over_unknown = [] {
    if constexpr (requires { T::wire_passes_over_unknown; }) return T::wire_passes_over_unknown;
    else return false;
  }();
  static constexpr bool array_drops_trailing_optionals = [] {
    if constexpr (requires { T::wire_array_drops_trailing_optionals; }) return T::wire_array_drops_trailing_optionals;
    else return false;
  }();
};

template <class T>
concept Record = std::is_default_constructible_v<T> && requires {
  RecordSpec<T>::members();
  RecordSpec<T>::name;
};

// The declaration of an enumeration: its name and its spellings, indexed by the
// enumerator's value (declaration order, counting from 0).
//   template <> struct EnumSpec<TouchKind> {
//     static constexpr std::string_view name = "TouchKind";
//     static constexpr std::array<std::string_view, 2> spellings{"referral", "paid"};
//   };
template <class E>
struct EnumSpec {};

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  EnumSpec<E>::spellings.size();
  EnumSpec<E>::name;
};

template <Enumeration E>
constexpr std::string_view spelling(E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < EnumSpec<E>::spellings.size() ? EnumSpec<E>::spellings[index] : std::string_view();
}

template <Enumeration E>
constexpr std::optional<E> enum_from_spelling(std::string_view text) {
  const auto& spellings = EnumSpec<E>::spellings;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    // An empty spelling (an identifier the build left unset) matches no text.
    if (!spellings[i].empty() && spellings[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The members of a record as one constant tuple.
template <Record T>
struct RecordInfo {
  static constexpr auto members = RecordSpec<T>::members();
  static constexpr std::size_t size = std::tuple_size_v<std::remove_const_t<decltype(members)>>;
};

}  // namespace wire
}  // namespace mivo
