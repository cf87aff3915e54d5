// See valid_utf8.h.
#include "internal/service/catalogue/valid_utf8.h"

#include "base/utf8.h"

namespace norvale::catalogue {

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are the common case.
    std::size_t j = i;
    while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x80) ++j;
    out.append(text.substr(i, j - i));
    i = j;
    if (i >= text.size()) break;
    // A sequence length of 0 marks a byte that starts nothing valid; stepping over just that byte
    // lets decoding resume at the next.
    const std::size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      // Three bytes replace one, so the output can outgrow the reservation: 'a', 0xFF, 'b' becomes
      // five bytes.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace norvale::catalogue
