/*
 * Turns UTF-16 text and the program's arguments into UTF-8, giving an empty string for text with a
 * bad sequence rather than a repaired or shortened one.
 */
#include "ui/host/text.h"

#include <string_view>

#include "base/utf8.h"

namespace norvale::ui {
namespace {

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceLength(s, i);
    // A zero length marks a bad sequence; without this return the loop would never advance.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string Utf8FromWide(const char16_t* wide) {
  if (wide == nullptr) return {};
  std::string out;
  for (const char16_t* p = wide; *p != 0; ++p) {
    const char16_t u = *p;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // *p is not 0, so p[1] is at worst the terminator, which fails the range test below.
      const char16_t low = p[1];
      if (low < 0xDC00 || low > 0xDFFF) return {};  // unpaired high surrogate
      // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
      ++p;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return {};  // unpaired low surrogate
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

std::vector<std::string> CommandLineArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] != nullptr ? argv[i] : "";
    args.push_back(ValidUtf8(a) ? std::move(a) : std::string());
  }
  return args;
}

}  // namespace norvale::ui
