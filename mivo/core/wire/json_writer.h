// The writer every document of the library is written with: compact JSON (no
// white space outside strings), appended straight to the caller's buffer without
// an intermediate tree, strings with the library's one escape set. It keeps only
// the comma state of each open object or array.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/json/json_value.h"

namespace mivo::wire {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member's name and ":"; the member's value follows.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  // The shortest decimal form that reads back to the same number; a non-finite
  // number as null.
  void floating(double value);
  // A general JSON value as held: object members in ascending byte order of
  // names, arrays in order.
  void value(const JsonValue& value);

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> has_entry_;  // one flag per open container
  bool after_key_ = false;
};

// The compact text of a general JSON value.
std::string json_value_text(const JsonValue& value);

}  // namespace mivo::wire
