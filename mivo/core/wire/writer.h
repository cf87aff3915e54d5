// Writing documents: a record is written as one compact object with its members
// in declaration order; an absent optional member is left out or written as
// null, as its declaration says; enumerations as their spellings, text maps in
// ascending byte order of keys, raw values with sorted member names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mivo/core/wire/json_writer.h"
#include "mivo/core/wire/kinds.h"
#include "mivo/core/wire/reader.h"
#include "mivo/core/wire/record.h"

namespace mivo::wire {

// One member: its name and its value; an absent optional value as null.
template <class T>
void write_member(JsonWriter& w, std::string_view name, const T& value) {
  w.key(name);
  WireKind<T>::write(w, value);
}
template <class T>
void write_member(JsonWriter& w, std::string_view name, const std::optional<T>& value) {
  w.key(name);
  if (value) WireKind<T>::write(w, *value);
  else w.null();
}

template <Record T>
void write_record(JsonWriter& w, const T& value) {
  w.begin_object();
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              const auto& field = value.*(m.field);
              if constexpr (std::remove_cvref_t<decltype(m)>::optional) {
                if (!field && m.when_absent == WhenAbsent::left_out) return;
              }
              write_member(w, m.name, field);
            }(),
            ...);
      },
      RecordInfo<T>::members);
  w.end_object();
}

// The compact JSON text of a record.
template <Record T>
std::string write_document(const T& value) {
  std::string out;
  JsonWriter w(out);
  write_record(w, value);
  return out;
}

}  // namespace mivo::wire
