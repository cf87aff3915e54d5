// Fuzzes the strict JSON check: it must never crash, and a text it accepts that
// the library can hold (valid UTF-8, no unpaired surrogate escape, every number
// within the range of a double) must also parse with the general JSON reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/json_cursor.h"
#include "mivo/core/json/json_number.h"
#include "mivo/core/json/json_value.h"

namespace {

// Walks every value: false when a string or number cannot be held.
bool representable(mivo::JsonCursor& c, int depth) {
  if (depth > 200) return false;
  switch (c.peek()) {
    case mivo::JsonType::null:
      return c.read_null();
    case mivo::JsonType::boolean: {
      bool b;
      return c.read_boolean(b);
    }
    case mivo::JsonType::number: {
      std::string_view n;
      return c.read_number(n) && mivo::json_number_to_double(n).has_value();
    }
    case mivo::JsonType::string: {
      std::string s;
      return c.read_string(s);
    }
    case mivo::JsonType::array:
      c.begin_array();
      while (c.next_element()) {
        if (!representable(c, depth + 1)) return false;
      }
      return !c.failed();
    case mivo::JsonType::object: {
      c.begin_object();
      std::string name;
      while (c.next_member(name)) {
        if (!representable(c, depth + 1)) return false;
      }
      return !c.failed();
    }
    case mivo::JsonType::end:
      return false;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const mivo::Checked<std::string_view> text = mivo::json_check_document(bytes, 1 << 20);
  if (!text) return 0;
  mivo::JsonCursor cursor(*text);
  if (!representable(cursor, 0) || cursor.peek() != mivo::JsonType::end) return 0;
  if (!mivo::json_parse_value(*text)) std::abort();
  return 0;
}
