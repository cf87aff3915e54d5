/*
 * Finds JSON pieces by scanning for quotes and brackets, without parsing, and returns views into
 * the caller's text, which must outlive them. OneObject and RawMember both step through the text
 * with SkipWhite and ValueEnd; npos from the scanners means that the text ran out before a value,
 * string or bracket was complete.
 */
#include "internal/attribution/strict_json.h"

namespace norvale::attribution {

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipWhite(std::string_view s, std::size_t i) {
  while (i < s.size() && IsWhite(s[i])) ++i;
  return i;
}

// The end of the string starting at s[i] == '"' (just past its closing quote).
std::size_t StringEnd(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Skips the escaped character, so an escaped quote does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value starting at s[i]: past a string, past the bracket
// closing an object or array, or at the delimiter ending a scalar.
std::size_t ValueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        // Strings are jumped over whole, so a bracket inside one does not change the depth.
        i = StringEnd(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      // For {"a":[1]} the depth goes 1, 2, 1, 0, and the end is just past the last brace.
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsWhite(s[i])) ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> OneObject(std::string_view text) {
  std::size_t start = SkipWhite(text, 0);
  if (start == text.size() || text[start] != '{') return std::nullopt;
  std::size_t end = ValueEnd(text, start);
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t after = SkipWhite(text, end);
  if (after < text.size() && text[after] != ']' && text[after] != '}') return std::nullopt;
  return text.substr(start, end - start);
}

std::optional<std::string_view> RawMember(std::string_view object, std::string_view name) {
  std::size_t i = SkipWhite(object, 0);
  if (i >= object.size() || object[i] != '{') return std::nullopt;
  i = SkipWhite(object, i + 1);
  while (i < object.size() && object[i] == '"') {
    std::size_t key_end = StringEnd(object, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    // The quotes are left out: for "ab" at 0, key_end is 4 and the length 4 - 0 - 2 = 2. Escapes
    // stay undecoded, so a key written with one matches only the same spelling.
    std::string_view key = object.substr(i + 1, key_end - i - 2);
    i = SkipWhite(object, key_end);
    if (i >= object.size() || object[i] != ':') return std::nullopt;
    i = SkipWhite(object, i + 1);
    std::size_t value_end = ValueEnd(object, i);
    if (value_end == std::string_view::npos) return std::nullopt;
    // The first match wins when a name is repeated.
    if (key == name) return object.substr(i, value_end - i);
    i = SkipWhite(object, value_end);
    if (i < object.size() && object[i] == ',') i = SkipWhite(object, i + 1);
  }
  return std::nullopt;
}

}  // namespace norvale::attribution
