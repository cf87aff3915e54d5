// The exact-member test that some answers pass on their parsed value before the
// typed reader runs: an object whose member names are exactly a given set, no
// more and no fewer (a member whose value is absent must be there as null). An
// array, although the reader would take it, never passes.
#pragma once

#include <initializer_list>
#include <string_view>
#include <tuple>

#include "mivo/core/json/json_value.h"
#include "mivo/core/wire/record.h"

namespace mivo::wire {

inline bool object_has_exact_members(const JsonValue& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) return false;
  for (const std::string_view name : names) {
    if (!value.contains(name)) return false;
  }
  return true;  // names are unique in a parsed object, so equal counts make the sets equal
}

// The record's own member list as the set.
template <Record T>
bool object_has_exact_members(const JsonValue& value) {
  if (!value.is_object() || value.size() != RecordInfo<T>::size) return false;
  bool all = true;
  std::apply([&](const auto&... m) { ((all = all && value.contains(m.name)), ...); }, RecordInfo<T>::members);
  return all;
}

}  // namespace mivo::wire
