/*
 * Copies text in runs between the bytes that need an escape, which it finds in a table built at
 * compile time.
 */
#include "mivo/core/json/json_string.h"

#include <array>

namespace mivo {

namespace {

// 0 for bytes copied as they are, else the escape's second character ('u' for \u00xx).
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> e{};
  for (int c = 0; c < 0x20; ++c) e[c] = 'u';
  // The five short forms must follow the loop, which would otherwise overwrite them with 'u'.
  e['\b'] = 'b';
  e['\t'] = 't';
  e['\n'] = 'n';
  e['\f'] = 'f';
  e['\r'] = 'r';
  e['"'] = '"';
  e['\\'] = '\\';
  return e;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

}  // namespace

void json_write_string(std::string& buffer, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  buffer.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const char e = kEscapes[b];
    if (e == 0) continue;
    buffer.append(text.data() + run, i - run);
    // For a, line feed, b the run moves to 2 here, leaving "b" for the append after the loop.
    run = i + 1;
    buffer.push_back('\\');
    buffer.push_back(e);
    if (e == 'u') {
      buffer.append("00");
      // 0x1F gives the digits 1 and f.
      buffer.push_back(kHex[b >> 4]);
      buffer.push_back(kHex[b & 15]);
    }
  }
  buffer.append(text.data() + run, text.size() - run);
  buffer.push_back('"');
}

}  // namespace mivo
