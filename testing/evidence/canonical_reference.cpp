/*
 * Turns a JSON value into one fixed text: no spaces between tokens, object names sorted, strings
 * escaped in a single way. A recursive writer appends to one shared string and returns false at
 * the first value it cannot represent; the public function then returns nothing, so partial text
 * never gets out.
 */
#include "testing/evidence/canonical_reference.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvale::testing {
namespace {

// Decodes UTF-8 (assumed valid, as nlohmann holds it) to UTF-16 code units.
std::u16string to_utf16(const std::string& s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    int extra = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      extra = 1;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      extra = 2;
    } else {
      cp = b0 & 0x07;
      extra = 3;
    }
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600, which splits into the surrogates 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == 0x08) {
      out += "\\b";
    } else if (c == 0x09) {
      out += "\\t";
    } else if (c == 0x0A) {
      out += "\\n";
    } else if (c == 0x0C) {
      out += "\\f";
    } else if (c == 0x0D) {
      out += "\\r";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

bool write(std::string& out, const nlohmann::json& v, int depth) {
  // The root is depth 0, so values up to 16 levels below it are written and a 17th is refused.
  if (depth > 16) return false;
  if (v.is_null()) {
    out += "null";
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // 2^53 - 1, the limit up to which a double holds every integer exactly.
    if (n > 9007199254740991ULL) return false;
    out += std::to_string(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n > 9007199254740991LL || n < -9007199254740991LL) return false;
    out += std::to_string(n);
  } else if (v.is_string()) {
    out += quote(v.get<std::string>());
  } else if (v.is_array()) {
    out += "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ",";
      if (!write(out, v[i], depth + 1)) return false;
    }
    out += "]";
  } else if (v.is_object()) {
    std::vector<std::pair<std::u16string, std::string>> names;
    for (auto it = v.begin(); it != v.end(); ++it) names.emplace_back(to_utf16(it.key()), it.key());
    // Compares UTF-16 units, which can differ from byte order: U+1F600 starts with 0xD83D and
    // sorts before U+FF61, though its UTF-8 bytes sort after.
    std::sort(names.begin(), names.end());
    out += "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ",";
      out += quote(names[i].second) + ":";
      if (!write(out, v.at(names[i].second), depth + 1)) return false;
    }
    out += "}";
  } else {
    // Floating-point numbers end up here, so a value such as 1.5 fails the whole text.
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> reference_canonical_text(const nlohmann::json& value) {
  std::string out;
  if (!write(out, value, 0)) return std::nullopt;
  return out;
}

}  // namespace norvale::testing
