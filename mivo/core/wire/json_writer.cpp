/*
 * Appends compact JSON to the caller's string while has_entry_ holds one flag per open container
 * and after_key_ marks a name still waiting for its value. The value methods pass through
 * before_value(), which decides on the comma, so callers never write separators. Each begin call
 * needs its matching end call, and inside an object key() must come before each value.
 */
#include "mivo/core/wire/json_writer.h"

#include <charconv>
#include <cmath>

#include "mivo/core/json/json_string.h"

namespace mivo::wire {

void JsonWriter::before_value() {
  // key() has already written the comma and set the flag, so the value after a name adds nothing.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // For [1,2] the flag is false at 1 and true at 2, so only 2 gets a comma; a top-level value has
  // no flag to consult.
  if (!has_entry_.empty()) {
    if (has_entry_.back()) out_.push_back(',');
    has_entry_.back() = true;
  }
}

void JsonWriter::begin_object() {
  // Must run before the push, because the separator belongs to the parent container and not to the
  // new one.
  before_value();
  out_.push_back('{');
  has_entry_.push_back(false);
}

void JsonWriter::end_object() {
  out_.push_back('}');
  has_entry_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_entry_.push_back(false);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  has_entry_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  if (!has_entry_.empty()) {
    if (has_entry_.back()) out_.push_back(',');
    has_entry_.back() = true;
  }
  json_write_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  json_write_string(out_, text);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::integer(std::int64_t value) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::floating(double value) {
  // Tested before before_value(), since null() calls it too: a second call after a name would give
  // "x":,null.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  before_value();
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::value(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::object:
      begin_object();
      for (const auto& [name, member] : v.items()) {
        key(name);
        value(member);
      }
      end_object();
      return;
    case JsonValue::value_t::array:
      begin_array();
      for (const JsonValue& element : v) value(element);
      end_array();
      return;
    case JsonValue::value_t::string:
      string(v.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case JsonValue::value_t::number_unsigned:
      unsigned_integer(v.get<std::uint64_t>());
      return;
    case JsonValue::value_t::number_integer:
      integer(v.get<std::int64_t>());
      return;
    case JsonValue::value_t::number_float:
      floating(v.get<double>());
      return;
    default:  // null, and what parsing never makes (binary, discarded)
      null();
      return;
  }
}

std::string json_value_text(const JsonValue& value) {
  std::string out;
  JsonWriter(out).value(value);
  return out;
}

}  // namespace mivo::wire
