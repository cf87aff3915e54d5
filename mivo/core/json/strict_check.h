// The library's own strict JSON syntax check, run on every JSON text before any
// typed reader sees it. It is written here rather than taken from a JSON library
// because the library needs its exact behaviour: duplicate member names refused
// (compared after unescaping, as UTF-16 units), nesting capped at 100 levels,
// numbers checked for syntax only, unpaired surrogate escapes let through for the
// typed reader to judge, and one fixed text per fault. It builds no value.
#pragma once

#include <cstddef>
#include <string_view>

#include "mivo/core/checked.h"

namespace mivo {

// A text (already known to be valid UTF-8) and the position being checked.
struct JsonReader {
  std::string_view text;
  std::size_t cursor = 0;
};

// Deepest accepted nesting: the outermost array or object counts as one level.
inline constexpr unsigned kJsonMaxDepth = 100;

// Checks exactly one value starting at the cursor (no white space skipped in
// front of it) at `depth`; on success the cursor stands just behind the value.
Checked<void> json_check_strict(JsonReader& reader, unsigned depth);

// The four JSON white-space bytes: space, tab, line feed, carriage return.
constexpr bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace mivo
