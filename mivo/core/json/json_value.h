// The general JSON value of the library (null, boolean, number as unsigned,
// signed or floating, text, array, object with its members in ascending byte
// order of names), used where a document is first looked at as a value. It is
// nlohmann::json, parsed only from text the strict check has passed and without
// exceptions: a text it cannot hold (an unpaired surrogate escape, a number
// beyond the range of a double) gives no value.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mivo {

using JsonValue = nlohmann::json;

// Parses a text that json_check_strict (or json_check_document) accepted.
std::optional<JsonValue> json_parse_value(std::string_view checked_text);

}  // namespace mivo
