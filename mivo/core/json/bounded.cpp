/*
 * Runs one reader over the caller's bytes: white space, one strict value, white space, end. The
 * result is a view into those bytes, so they must outlive it.
 */
#include "mivo/core/json/bounded.h"

#include "mivo/core/json/strict_check.h"
#include "mivo/core/text/utf8.h"

namespace mivo {

Checked<std::string_view> json_check_document(std::string_view bytes, std::size_t limit) {
  if (bytes.size() > limit) return Failure{"JSON document exceeds its size limit"};
  if (!utf8_valid(bytes)) return Failure{"JSON is not UTF-8"};
  JsonReader reader{bytes, 0};
  while (reader.cursor < bytes.size() && is_json_white_space(bytes[reader.cursor])) ++reader.cursor;
  const std::size_t start = reader.cursor;
  if (Checked<void> c = json_check_strict(reader, 0); !c) return c.failure();
  // Taken before the trailing white space is skipped: " \r\n[1] \n" gives start 3 and end 6, so
  // "[1]".
  const std::size_t end = reader.cursor;
  while (reader.cursor < bytes.size() && is_json_white_space(bytes[reader.cursor])) ++reader.cursor;
  if (reader.cursor != bytes.size()) return Failure{"trailing JSON content"};
  return bytes.substr(start, end - start);
}

}  // namespace mivo
