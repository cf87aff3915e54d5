#include "mivo/core/json/json_value.h"

namespace mivo {

std::optional<JsonValue> json_parse_value(std::string_view checked_text) {
  try {
    JsonValue value = JsonValue::parse(checked_text.begin(), checked_text.end(), nullptr,
                                       /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {  // allocation failure; no exception leaves the library
    return std::nullopt;
  }
}

}  // namespace mivo
