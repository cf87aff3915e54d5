/*
 * Splits a service's command line into program and arguments, and quotes a program path so that
 * blanks in it survive the split.
 */
#include "platform/scm/command_line.h"

namespace norvale::platform::scm {

Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  skip_space();
  while (i < line.size()) {
    std::string word;
    // A quote counts only at the start of a word, and there is no escape: --a="b c" gives --a="b
    // and c".
    if (line[i] == '"') {
      const std::size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) return Errorf("unclosed quote in program path");
      word.assign(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      const std::size_t end = line.find_first_of(" \t", i);
      const std::size_t stop = end == std::string_view::npos ? line.size() : end;
      word.assign(line.substr(i, stop - i));
      i = stop;
    }
    out.push_back(std::move(word));
    skip_space();
  }
  // Only the program must be nonempty; a later "" stays as an empty argument.
  if (out.empty() || out.front().empty()) return Errorf("empty program path");
  return out;
}

// Reads back as one word as long as the path itself holds no quote.
std::string QuoteProgramPath(std::string_view program) { return "\"" + std::string(program) + "\""; }

}  // namespace norvale::platform::scm
