// The catalogue's lenient CSV rules (see lenient_csv.h). Fields that need no
// rewriting are handed out as views into the text, so a catalogue of several
// megabytes is read without copying its profiles.
#include "internal/service/catalogue/lenient_csv.h"

namespace norvale::catalogue {

std::optional<std::string_view> LenientCsvReader::Line() {
  std::optional<std::string_view> line = next_line_();
  if (!line) return std::nullopt;
  ++line_number_;
  if (line->ends_with('\r')) line->remove_suffix(1);
  return line;
}

// Reads a quoted field whose opening quote `line` starts with; leaves `line`
// after the field's separator and sets `record_done` when the record ended.
void LenientCsvReader::ReadQuoted(std::string_view& line, bool& record_done, std::vector<std::string_view>& fields) {
  line.remove_prefix(1);
  std::string_view view;  // the field while it is one piece of a line
  bool started = false;
  std::optional<Assembled> assembled;
  auto append = [&](std::string_view s) {
    if (!started) {
      view = s;
      started = true;
      return;
    }
    if (!assembled) {
      assembled = Assembled{.field = fields.size(), .offset = buffer_.size()};
      buffer_.append(view);
    }
    buffer_.append(s);
  };

  for (;;) {
    const std::size_t quote = line.find('"');
    if (quote != std::string_view::npos) {
      append(line.substr(0, quote));
      line.remove_prefix(quote + 1);
      if (line.starts_with('"')) {  // "" is one quote
        append("\"");
        line.remove_prefix(1);
      } else if (line.starts_with(',')) {
        line.remove_prefix(1);
        break;
      } else if (line.empty()) {
        record_done = true;
        break;
      } else {
        append("\"");  // a lone quote inside the field is text
      }
    } else if (std::optional<std::string_view> next = Line()) {
      // The field runs on over the line feed.
      append(line);
      append("\n");
      line = *next;
    } else {
      // A quote left open runs to the end of the text.
      append(line);
      line = {};
      record_done = true;
      break;
    }
  }
  if (assembled) {
    assembled->size = buffer_.size() - assembled->offset;
    assembled_.push_back(*assembled);
  }
  fields.push_back(view);
}

Result<bool> LenientCsvReader::Next(std::vector<std::string_view>& fields) {
  fields.clear();
  assembled_.clear();
  buffer_.clear();

  std::optional<std::string_view> first;
  do {
    first = Line();
    if (!first) return false;
  } while (first->empty());
  const std::size_t start_line = line_number_;

  std::string_view line = *first;
  bool record_done = false;
  while (!record_done) {
    if (!line.starts_with('"')) {
      const std::size_t comma = line.find(',');
      fields.push_back(line.substr(0, comma));
      if (comma == std::string_view::npos) {
        record_done = true;
      } else {
        line.remove_prefix(comma + 1);
      }
    } else {
      ReadQuoted(line, record_done, fields);
    }
  }
  // The buffer no longer grows: point the assembled fields into it.
  for (const Assembled& a : assembled_) fields[a.field] = std::string_view(buffer_).substr(a.offset, a.size);

  if (want_fields_ == 0) {
    want_fields_ = fields.size();
  } else if (fields.size() != want_fields_) {
    return Errorf("record on line {}: wrong number of fields", start_line);
  }
  return true;
}

}  // namespace norvale::catalogue
