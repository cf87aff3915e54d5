// A pull reader over a JSON text that the strict check has already accepted: the
// typed readers walk a document with it in the order it is written, without
// building a tree. It trusts the syntax it was promised but still never reads out
// of bounds: anything unexpected ends the walk with `failed()` set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mivo {

enum class JsonType : std::uint8_t { null, boolean, number, string, array, object, end };

std::string_view json_type_name(JsonType type);

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view checked_text) : text_(checked_text) {}

  // The type of the value at the cursor (white space skipped); `end` when the
  // text is exhausted or the walk has failed.
  JsonType peek();

  bool read_null();
  bool read_boolean(bool& out);
  // The number's text as written ("-0", "1.5e3").
  bool read_number(std::string_view& out);
  // Decodes a string's escapes into UTF-8; false (and failed) when an escape
  // names an unpaired surrogate, which no UTF-8 text can hold.
  bool read_string(std::string& out);

  // Objects: begin_object, then next_member until it gives false; each true
  // leaves the cursor on that member's value, which must be read or skipped.
  bool begin_object();
  bool next_member(std::string& name);
  // Arrays: begin_array, then next_element until it gives false.
  bool begin_array();
  bool next_element();

  // Skips the value at the cursor and gives its text.
  std::string_view skip_value();

  bool failed() const { return failed_; }
  std::size_t position() const { return pos_; }

 private:
  void skip_white_space();
  bool expect(char c);
  bool fail() {
    failed_ = true;
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  // Whether the container being walked has given its first entry yet; a bit per
  // level, enough for the 100 levels the strict check allows.
  std::uint64_t first_bits_[2] = {0, 0};
  unsigned depth_ = 0;
};

}  // namespace mivo
