// Event properties as the host gives them to mivo_track and mivo_mark_activity:
// one JSON object of scalar values, kept in the order the host wrote it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mivo/core/checked.h"

namespace mivo {

class JsonCursor;

// null, boolean, signed 64-bit integer, 64-bit floating-point number or text.
using EventValue = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;

struct EventProperty {
  std::string name;
  EventValue value;
  friend bool operator==(const EventProperty&, const EventProperty&) = default;
};

// At most 32,768 bytes through the bounded frame, then an object whose member
// values are scalars, in document order. A number written as an integer that
// fits a signed 64-bit integer stays an integer; every other number is
// floating-point (one beyond the range of a double does not match the schema).
Checked<std::vector<EventProperty>> json_decode_event_properties(std::string_view bytes);

// Reads one scalar member value at the cursor by the rule above; false when the
// value is not a scalar or its number is beyond a double's range.
bool json_read_event_value(JsonCursor& cursor, EventValue& out);

}  // namespace mivo
