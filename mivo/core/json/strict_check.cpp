/*
 * Checks one JSON value by recursive descent, moving a cursor over the text and building nothing.
 * The first byte of a value picks the scanner for it; arrays and objects call back into the same
 * dispatch one level deeper. A scanner starts on its value's first byte and, on success, leaves
 * the cursor just behind the last one, so white space and delimiters belong to the enclosing array
 * or object. The first failure is passed up unchanged and ends the check.
 */
#include "mivo/core/json/strict_check.h"

#include <string>
#include <unordered_set>

#include "mivo/core/text/hex.h"
#include "mivo/core/text/utf8.h"

namespace mivo {

namespace {

constexpr Failure kTooDeep{"JSON nesting is too deep"};
constexpr Failure kInvalidValue{"invalid JSON value"};
constexpr Failure kInvalidLiteral{"invalid JSON literal"};
constexpr Failure kNumberInvalid{"JSON number is invalid"};
constexpr Failure kLeadingZero{"JSON number has a leading zero"};
constexpr Failure kFractionIncomplete{"JSON number fraction is incomplete"};
constexpr Failure kExponentIncomplete{"JSON number exponent is incomplete"};
constexpr Failure kArrayDelimiter{"JSON array delimiter is missing"};
constexpr Failure kNameMissing{"JSON object member name is missing"};
constexpr Failure kDuplicateMember{"duplicate JSON object member"};
constexpr Failure kSeparatorMissing{"JSON member separator is missing"};
constexpr Failure kMemberDelimiter{"JSON member delimiter is missing"};
constexpr Failure kUnterminated{"JSON string is unterminated"};
constexpr Failure kControlCharacter{"unescaped JSON control character"};
constexpr Failure kEscapeIncomplete{"JSON escape is incomplete"};
constexpr Failure kInvalidEscape{"invalid JSON escape"};
constexpr Failure kInvalidUnicodeEscape{"invalid JSON Unicode escape"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lives for one call of json_check_strict. It holds the caller's reader by reference, so the
// caller sees the cursor move, on failure too.
class Checker {
 public:
  explicit Checker(JsonReader& r) : r_(r), text_(r.text) {}

  Checked<void> value(unsigned depth) {
    // Arrays and objects already stop at depth 100, so this only meets a caller that starts too
    // deep. A scalar at depth 100, inside 100 arrays, still passes.
    if (depth > kJsonMaxDepth) return kTooDeep;
    if (at_end()) return kInvalidValue;
    const char c = text_[r_.cursor];
    switch (c) {
      case '"':
        return string(nullptr);
      case '[':
        return array(depth);
      case '{':
        return object(depth);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c == '-' || is_digit(c)) return number();
        return kInvalidValue;
    }
  }

 private:
  bool at_end() const { return r_.cursor >= text_.size(); }
  char peek() const { return text_[r_.cursor]; }
  void skip_white_space() {
    while (!at_end() && is_json_white_space(peek())) ++r_.cursor;
  }

  Checked<void> literal(std::string_view word) {
    // Near the end of the text substr gives a shorter piece, so "tru" compares unequal instead of
    // reading past the end.
    if (text_.substr(r_.cursor, word.size()) != word) return kInvalidLiteral;
    r_.cursor += word.size();
    return {};
  }

  // Stops at the first byte that cannot continue the number: 1x succeeds with the cursor on x, and
  // it is for the caller to refuse the x.
  Checked<void> number() {
    if (peek() == '-') {
      ++r_.cursor;
      if (at_end() || !is_digit(peek())) return kNumberInvalid;
    }
    if (peek() == '0') {
      ++r_.cursor;
      // A leading 0 stands alone before a fraction or exponent: 0.5 and -0 pass, 00 and -012 do
      // not.
      if (!at_end() && is_digit(peek())) return kLeadingZero;
    } else {
      while (!at_end() && is_digit(peek())) ++r_.cursor;
    }
    if (!at_end() && peek() == '.') {
      ++r_.cursor;
      if (at_end() || !is_digit(peek())) return kFractionIncomplete;
      while (!at_end() && is_digit(peek())) ++r_.cursor;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++r_.cursor;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++r_.cursor;
      if (at_end() || !is_digit(peek())) return kExponentIncomplete;
      while (!at_end() && is_digit(peek())) ++r_.cursor;
    }
    return {};
  }

  // Scans a string from its opening quote; with `units` set, collects the
  // UTF-16 code units that the string denotes.
  Checked<void> string(std::u16string* units) {
    ++r_.cursor;  // opening quote
    const std::size_t n = text_.size();
    while (true) {
      // Plain bytes in bulk when no name is being collected.
      if (units == nullptr) {
        while (r_.cursor < n) {
          const auto b = static_cast<unsigned char>(text_[r_.cursor]);
          // These three need a decision below; bytes from 0x80 up pass untested, since the text is
          // already valid UTF-8.
          if (b == '"' || b == '\\' || b < 0x20) break;
          ++r_.cursor;
        }
      }
      if (r_.cursor >= n) return kUnterminated;
      const auto b = static_cast<unsigned char>(text_[r_.cursor]);
      if (b == '"') {
        ++r_.cursor;
        return {};
      }
      if (b < 0x20) return kControlCharacter;
      if (b == '\\') {
        if (r_.cursor + 1 >= n) return kEscapeIncomplete;
        const char e = text_[r_.cursor + 1];
        r_.cursor += 2;
        char16_t unit = 0;
        switch (e) {
          case '"': unit = u'"'; break;
          case '\\': unit = u'\\'; break;
          case '/': unit = u'/'; break;
          case 'b': unit = u'\b'; break;
          case 'f': unit = u'\f'; break;
          case 'n': unit = u'\n'; break;
          case 'r': unit = u'\r'; break;
          case 't': unit = u'\t'; break;
          case 'u': {
            unsigned v = 0;
            for (int i = 0; i < 4; ++i) {
              const int h = r_.cursor < n ? hex_digit_value(text_[r_.cursor]) : -1;
              if (h < 0) return kInvalidUnicodeEscape;
              v = (v << 4) | static_cast<unsigned>(h);
              ++r_.cursor;
            }
            unit = static_cast<char16_t>(v);
            break;
          }
          default:
            return kInvalidEscape;
        }
        if (units != nullptr) units->push_back(unit);
        continue;
      }
      if (units == nullptr) {
        ++r_.cursor;
        continue;
      }
      // An unescaped character of a member name, as UTF-16.
      char32_t c = utf8_next(text_, r_.cursor);
      if (c == kInvalidCharacter) c = 0xFFFD;  // unreachable for valid UTF-8
      if (c < 0x10000) {
        units->push_back(static_cast<char16_t>(c));
      } else {
        // Splits an astral character into its surrogate pair: U+1F600 less 0x10000 is 0xF600,
        // giving 0xD800 | 0x3D = 0xD83D and 0xDC00 | 0x200 = 0xDE00.
        c -= 0x10000;
        units->push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        units->push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
      }
    }
  }

  Checked<void> array(unsigned depth) {
    // Depth counts from 0, so the 100th nested array sits at depth 99 and the 101st, even if
    // empty, fails here.
    if (depth >= kJsonMaxDepth) return kTooDeep;
    ++r_.cursor;
    skip_white_space();
    if (!at_end() && peek() == ']') {
      ++r_.cursor;
      return {};
    }
    while (true) {
      // After a comma a value is required, so [1,] fails here as an invalid value on the closing
      // bracket.
      if (Checked<void> c = value(depth + 1); !c) return c;
      skip_white_space();
      if (at_end()) return kArrayDelimiter;
      if (peek() == ']') {
        ++r_.cursor;
        return {};
      }
      if (peek() != ',') return kArrayDelimiter;
      ++r_.cursor;
      skip_white_space();
    }
  }

  Checked<void> object(unsigned depth) {
    if (depth >= kJsonMaxDepth) return kTooDeep;
    ++r_.cursor;
    skip_white_space();
    if (!at_end() && peek() == '}') {
      ++r_.cursor;
      return {};
    }
    std::unordered_set<std::u16string> names;
    std::u16string name;
    while (true) {
      // After a comma this refuses a closing brace, so {"a":1,} fails for its missing name.
      if (at_end() || peek() != '"') return kNameMissing;
      name.clear();
      if (Checked<void> c = string(&name); !c) return c;
      if (!names.insert(name).second) return kDuplicateMember;
      skip_white_space();
      if (at_end() || peek() != ':') return kSeparatorMissing;
      ++r_.cursor;
      skip_white_space();
      if (Checked<void> c = value(depth + 1); !c) return c;
      skip_white_space();
      if (at_end()) return kMemberDelimiter;
      if (peek() == '}') {
        ++r_.cursor;
        return {};
      }
      if (peek() != ',') return kMemberDelimiter;
      ++r_.cursor;
      skip_white_space();
    }
  }

  JsonReader& r_;
  std::string_view text_;
};

}  // namespace

Checked<void> json_check_strict(JsonReader& reader, unsigned depth) { return Checker(reader).value(depth); }

}  // namespace mivo
