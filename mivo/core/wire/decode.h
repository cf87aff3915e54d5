// Bounded decoding of one typed document from bytes: the JSON frame (size
// limit, UTF-8, strict syntax, nothing after the value), then the document's
// typed reader; any refusal of the reader is "JSON does not match its schema".
#pragma once

#include <cstddef>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/json/bounded.h"
#include "mivo/core/wire/reader.h"

namespace mivo::wire {

template <class T>
Checked<T> json_decode_document(std::string_view bytes, std::size_t limit) {
  Checked<std::string_view> text = json_check_document(bytes, limit);
  if (!text) return text.failure();
  ReadResult<T> read = read_wire_text<T>(*text);
  if (!read) return kJsonSchemaMismatch;
  return std::move(read).value();
}

}  // namespace mivo::wire
