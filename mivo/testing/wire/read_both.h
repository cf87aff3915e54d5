// Test support: reads one JSON text through both inputs of the reading layer (the
// text cursor and the parsed value) so a table of documents checks that the two
// agree. The text goes through the bounded frame first, as every document does.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/wire/reader.h"

namespace mivo::testing {

// The record read from `text`, or nullopt when it is refused. Fails the test
// when the text input and the parsed-value input disagree on acceptance or on
// the record read.
template <class T>
std::optional<T> read_both(std::string_view text, std::string_view case_name, std::size_t limit = 1 << 20) {
  const Checked<std::string_view> checked = json_check_document(text, limit);
  if (!checked) return std::nullopt;
  wire::ReadResult<T> from_text = wire::read_wire_text<T>(*checked);
  if (const std::optional<JsonValue> value = json_parse_value(*checked)) {
    const wire::ReadResult<T> from_value = wire::read_wire_value<T>(*value);
    EXPECT_EQ(from_text.ok(), from_value.ok()) << case_name << ": the two inputs disagree";
    if (from_text.ok() && from_value.ok()) {
      EXPECT_TRUE(*from_text == *from_value) << case_name << ": the two inputs read different records";
    }
  }
  if (!from_text) return std::nullopt;
  return std::move(from_text).value();
}

}  // namespace mivo::testing
