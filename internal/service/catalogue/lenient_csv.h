// The CSV reader of the relay catalogue. The catalogue is written by hand-made
// tooling with loose quoting, so the catalogue's rules for reading it are its
// own and are written here rather than taken from a general CSV library:
// comma-separated, no trimming of spaces, lenient quotes (a quote inside an
// unquoted field is text; inside a quoted field `""` is one quote and a lone
// quote is kept as text), a quoted field may run on over line feeds, a quote
// left open runs to the end of the text, a carriage return at a line's end is
// not data, empty lines are skipped, and every record must have as many fields
// as the first one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace norvale::catalogue {

// The next line of the text without its line feed (every line but the last
// was followed by one), or nothing at the end. Lines must stay valid while the
// reader is used.
using NextLine = std::function<std::optional<std::string_view>()>;

class LenientCsvReader {
 public:
  explicit LenientCsvReader(NextLine next_line) : next_line_(std::move(next_line)) {}

  // Reads the next record into `fields`; the views stay valid until the next
  // call. False at the end of the text. A record with another number of fields
  // than the first fails with "record on line %d: wrong number of fields",
  // naming the line (from 1) on which the record starts.
  Result<bool> Next(std::vector<std::string_view>& fields);

 private:
  // A field that had to be put together (doubled quotes, line feeds): where it
  // stands among the fields and in `buffer_`.
  struct Assembled {
    std::size_t field = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  // The next line as the reader sees it (a trailing carriage return dropped).
  std::optional<std::string_view> Line();
  void ReadQuoted(std::string_view& line, bool& record_done, std::vector<std::string_view>& fields);

  NextLine next_line_;
  std::size_t line_number_ = 0;   // of the last line read, from 1
  std::size_t want_fields_ = 0;   // fields per record, from the first record
  std::string buffer_;
  std::vector<Assembled> assembled_;
};

}  // namespace norvale::catalogue
