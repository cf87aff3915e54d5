/*
 * Walks a checked JSON text forward with a single position. Each read first calls peek, which
 * skips white space and judges the value by its first byte; the read then checks the rest and
 * moves past it. begin_object or begin_array enters a level, and next_member or next_element
 * handles the commas and leaves the level at its closing bracket. A failure is sticky: peek then
 * answers end, so every later read fails too.
 */
#include "mivo/core/json/json_cursor.h"

#include "mivo/core/json/strict_check.h"
#include "mivo/core/text/hex.h"
#include "mivo/core/text/utf8.h"

namespace mivo {

namespace {

// One bit per level in the two 64-bit words of first_bits_; a larger value would index past them.
constexpr unsigned kMaxLevels = 128;

}  // namespace

std::string_view json_type_name(JsonType type) {
  switch (type) {
    case JsonType::null: return "null";
    case JsonType::boolean: return "boolean";
    case JsonType::number: return "number";
    case JsonType::string: return "string";
    case JsonType::array: return "array";
    case JsonType::object: return "object";
    case JsonType::end: return "end of text";
  }
  return "unknown";
}

void JsonCursor::skip_white_space() {
  while (pos_ < text_.size() && is_json_white_space(text_[pos_])) ++pos_;
}

bool JsonCursor::expect(char c) {
  skip_white_space();
  if (pos_ >= text_.size() || text_[pos_] != c) return fail();
  ++pos_;
  return true;
}

JsonType JsonCursor::peek() {
  if (failed_) return JsonType::end;
  skip_white_space();
  if (pos_ >= text_.size()) return JsonType::end;
  switch (text_[pos_]) {
    case 'n': return JsonType::null;
    case 't':
    case 'f': return JsonType::boolean;
    case '"': return JsonType::string;
    case '[': return JsonType::array;
    case '{': return JsonType::object;
    // Any other byte counts as a number here; read_number refuses it if no number character stands
    // there.
    default: return JsonType::number;
  }
}

bool JsonCursor::read_null() {
  // substr stops at the end of the text, so a cut-off "nul" compares unequal and nothing is read
  // out of bounds.
  if (peek() != JsonType::null || text_.substr(pos_, 4) != "null") return fail();
  pos_ += 4;
  return true;
}

bool JsonCursor::read_boolean(bool& out) {
  if (peek() != JsonType::boolean) return fail();
  if (text_.substr(pos_, 4) == "true") {
    out = true;
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    out = false;
    pos_ += 5;
    return true;
  }
  return fail();
}

bool JsonCursor::read_number(std::string_view& out) {
  if (peek() != JsonType::number) return fail();
  const std::size_t start = pos_;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      ++pos_;
    } else {
      break;
    }
  }
  if (pos_ == start) return fail();
  out = text_.substr(start, pos_ - start);
  return true;
}

bool JsonCursor::read_string(std::string& out) {
  out.clear();
  if (peek() != JsonType::string) return fail();
  ++pos_;
  const std::size_t n = text_.size();
  while (pos_ < n) {
    // Plain bytes are copied in runs up to the next quote or backslash, so multi-byte UTF-8 passes
    // unchanged.
    std::size_t run = pos_;
    while (run < n && text_[run] != '"' && text_[run] != '\\') ++run;
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) break;
    if (text_[pos_] == '"') {
      ++pos_;
      return true;
    }
    // An escape.
    if (pos_ + 1 >= n) return fail();
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case '/': out.push_back('/'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: return fail();
    }
    // Reads four hex digits into v and moves past them; on false the position stays put.
    auto unit = [&](char32_t& v) {
      if (pos_ + 4 > n) return false;
      v = 0;
      for (int i = 0; i < 4; ++i) {
        const int h = hex_digit_value(text_[pos_ + i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<char32_t>(h);
      }
      pos_ += 4;
      return true;
    };
    char32_t c = 0;
    if (!unit(c)) return fail();
    if (c >= 0xDC00 && c <= 0xDFFF) return fail();  // a low surrogate first
    if (c >= 0xD800 && c <= 0xDBFF) {
      char32_t low = 0;
      if (pos_ + 2 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail();
      pos_ += 2;
      if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return fail();
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8_append(out, c);
  }
  // Reached when the text ends before the closing quote.
  return fail();
}

bool JsonCursor::begin_object() {
  if (peek() != JsonType::object || depth_ >= kMaxLevels) return fail();
  ++pos_;
  // Set again on each entry, since an earlier container at the same level has cleared it. Level 70
  // is bit 6 of word 1.
  first_bits_[depth_ / 64] |= std::uint64_t{1} << (depth_ % 64);
  ++depth_;
  return true;
}

bool JsonCursor::begin_array() {
  if (peek() != JsonType::array || depth_ >= kMaxLevels) return fail();
  ++pos_;
  first_bits_[depth_ / 64] |= std::uint64_t{1} << (depth_ % 64);
  ++depth_;
  return true;
}

// False means either the object's end or a failure; failed() tells which. The first-entry bit is
// read and cleared on each call, so every entry after the first must be preceded by a comma.
bool JsonCursor::next_member(std::string& name) {
  if (failed_ || depth_ == 0) return fail();
  const unsigned level = depth_ - 1;
  const std::uint64_t bit = std::uint64_t{1} << (level % 64);
  const bool first = (first_bits_[level / 64] & bit) != 0;
  first_bits_[level / 64] &= ~bit;
  skip_white_space();
  if (pos_ >= text_.size()) return fail();
  if (text_[pos_] == '}') {
    ++pos_;
    // The parent's bit was cleared when it gave this entry, so its next entry expects a comma.
    --depth_;
    return false;
  }
  if (!first && !expect(',')) return false;
  if (!read_string(name)) return false;
  return expect(':');
}

bool JsonCursor::next_element() {
  if (failed_ || depth_ == 0) return fail();
  const unsigned level = depth_ - 1;
  const std::uint64_t bit = std::uint64_t{1} << (level % 64);
  const bool first = (first_bits_[level / 64] & bit) != 0;
  first_bits_[level / 64] &= ~bit;
  skip_white_space();
  if (pos_ >= text_.size()) return fail();
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first && !expect(',')) return false;
  return true;
}

std::string_view JsonCursor::skip_value() {
  const JsonType type = peek();
  // Taken after peek has skipped white space, so the returned text starts at the value itself.
  const std::size_t start = pos_;
  switch (type) {
    case JsonType::null:
      read_null();
      break;
    case JsonType::boolean: {
      bool b;
      read_boolean(b);
      break;
    }
    case JsonType::number: {
      std::string_view n;
      read_number(n);
      break;
    }
    case JsonType::string: {
      // Skipped without decoding, so an unpaired surrogate in a skipped value
      // does not matter.
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
      // A backslash moves two bytes and can step past the end, hence >= and not ==.
      if (pos_ >= text_.size()) {
        fail();
        break;
      }
      ++pos_;
      break;
    }
    case JsonType::array:
    case JsonType::object: {
      // Brackets inside strings do not count.
      unsigned nesting = 0;
      bool in_string = false;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (in_string) {
          // Steps over the escaped byte together with the increment below, so \" does not close
          // the string.
          if (c == '\\') pos_ += 1;
          else if (c == '"') in_string = false;
        } else if (c == '"') {
          in_string = true;
        } else if (c == '[' || c == '{') {
          ++nesting;
        } else if (c == ']' || c == '}') {
          // Both bracket kinds share one count, which relies on the strict check having paired
          // them.
          if (--nesting == 0) {
            ++pos_;
            break;
          }
        }
        ++pos_;
      }
      if (nesting != 0) fail();
      break;
    }
    case JsonType::end:
      fail();
      break;
  }
  if (failed_) return {};
  return text_.substr(start, pos_ - start);
}

}  // namespace mivo
