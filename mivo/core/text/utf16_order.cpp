/*
 * Orders two UTF-8 texts by their UTF-16 units without converting either as a whole. The shared
 * byte prefix is skipped, then two unit readers advance in step until a unit differs or a text
 * ends.
 */
#include "mivo/core/text/utf16_order.h"

#include <cstdint>

#include "mivo/core/text/utf8.h"

namespace mivo {

namespace {

// Yields a text's UTF-16 code units one at a time.
class Utf16Units {
 public:
  explicit Utf16Units(std::string_view text) : text_(text) {}
  // A low surrogate still waiting keeps the text unfinished although its bytes are all read.
  bool done() const { return pending_ == 0 && pos_ >= text_.size(); }
  std::uint16_t next() {
    if (pending_ != 0) {
      const std::uint16_t unit = pending_;
      pending_ = 0;
      return unit;
    }
    char32_t c = utf8_next(text_, pos_);
    if (c == kInvalidCharacter) c = 0xFFFD;
    if (c < 0x10000) return static_cast<std::uint16_t>(c);
    c -= 0x10000;
    // U+1F600 less 0x10000 is 0xF600: the low ten bits 0x200 give DE00, kept for the next call,
    // and the rest 0x3D gives D83D.
    pending_ = static_cast<std::uint16_t>(0xDC00 | (c & 0x3FF));
    return static_cast<std::uint16_t>(0xD800 | (c >> 10));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  // Zero means nothing is waiting, as a low surrogate is at least 0xDC00.
  std::uint16_t pending_ = 0;
};

}  // namespace

std::strong_ordering compare_utf16_order(std::string_view a, std::string_view b) {
  // Below U+E000 the two orders agree, so a shared byte prefix is skipped whole.
  std::size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  // Detects a cut inside a character: C3 A9 and C3 A8 share C3, so the cut moves back before it.
  auto continuation = [](std::string_view t, std::size_t i) {
    return i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80;
  };
  while (common > 0 && (continuation(a, common) || continuation(b, common))) --common;
  Utf16Units ua(a.substr(common));
  Utf16Units ub(b.substr(common));
  while (!ua.done() && !ub.done()) {
    const std::uint16_t x = ua.next();
    const std::uint16_t y = ub.next();
    if (x != y) return x <=> y;
  }
  return ua.done() == ub.done() ? std::strong_ordering::equal
         : ua.done()            ? std::strong_ordering::less
                                : std::strong_ordering::greater;
}

}  // namespace mivo
