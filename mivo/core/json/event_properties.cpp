/*
 * Decodes one JSON object of scalars into a list of properties. The frame checks the whole text
 * first; then a cursor walks the members, and each value's type picks the variant alternative. One
 * refused value drops the whole list, so a caller never gets part of it.
 */
#include "mivo/core/json/event_properties.h"

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/json_cursor.h"
#include "mivo/core/json/json_number.h"

namespace mivo {

bool json_read_event_value(JsonCursor& cursor, EventValue& out) {
  switch (cursor.peek()) {
    case JsonType::null:
      out = nullptr;
      return cursor.read_null();
    case JsonType::boolean: {
      bool b = false;
      if (!cursor.read_boolean(b)) return false;
      out = b;
      return true;
    }
    case JsonType::number: {
      std::string_view text;
      if (!cursor.read_number(text)) return false;
      if (json_number_is_integer(text)) {
        // An integer text beyond the signed range falls through to the double below:
        // 9223372036854775808 becomes 2^63 as a double.
        if (const std::optional<std::int64_t> i = json_number_to_i64(text)) {
          out = *i;
          return true;
        }
      }
      const std::optional<double> d = json_number_to_double(text);
      if (!d) return false;
      out = *d;
      return true;
    }
    case JsonType::string: {
      std::string s;
      if (!cursor.read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    default:
      return false;
  }
}

Checked<std::vector<EventProperty>> json_decode_event_properties(std::string_view bytes) {
  Checked<std::string_view> text = json_check_document(bytes, limits::kEventProperties);
  if (!text) return text.failure();
  JsonCursor cursor(*text);
  if (!cursor.begin_object()) return kJsonSchemaMismatch;
  std::vector<EventProperty> properties;
  std::string name;
  while (cursor.next_member(name)) {
    EventProperty& p = properties.emplace_back();
    p.name = name;
    if (!json_read_event_value(cursor, p.value)) return kJsonSchemaMismatch;
  }
  // next_member gives false both at the closing brace and on a failure, such as an unpaired
  // surrogate in a name; this tells them apart.
  if (cursor.failed()) return kJsonSchemaMismatch;
  return properties;
}

}  // namespace mivo
