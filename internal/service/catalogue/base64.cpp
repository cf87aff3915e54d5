// Standard Base64 decoding, written here because it is the catalogue's hot
// path: a full catalogue is mostly Base64 profiles, and decoding them with
// OpenSSL's EVP_DecodeBlock (which, besides, trims white space, takes "=" as a
// zero digit anywhere and counts padding as data) took most of the parse. This
// checks and decodes in one pass, four digits at a time through tables that
// place each digit's six bits and mark a byte outside the alphabet.
#include "internal/service/catalogue/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace norvale::catalogue {
namespace {

constexpr std::uint16_t kBadPair = 0x1000;  // above the 12 bits of two digits

// The value of each byte as a digit, or -1.
constexpr std::array<int, 256> kValue = [] {
  std::array<int, 256> t{};
  t.fill(-1);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int v = 0; v < static_cast<int>(kAlphabet.size()); ++v) t[static_cast<unsigned char>(kAlphabet[v])] = v;
  return t;
}();

// Two digits at once: the 12 bits of the pair c0 c1, indexed by c0 | c1 << 8,
// or kBadPair when either byte is outside the alphabet. 128 KiB, made once.
const std::uint16_t* PairTable() {
  static const std::array<std::uint16_t, 65536> table = [] {
    std::array<std::uint16_t, 65536> t{};
    for (int c0 = 0; c0 < 256; ++c0) {
      for (int c1 = 0; c1 < 256; ++c1) {
        const int v0 = kValue[c0], v1 = kValue[c1];
        t[c0 | c1 << 8] = v0 < 0 || v1 < 0 ? kBadPair : static_cast<std::uint16_t>(v0 << 6 | v1);
      }
    }
    return t;
  }();
  return table.data();
}

// Four digits as 24 bits; a digit outside the alphabet sets kBadPair in `bad`.
std::uint32_t Quantum(const std::uint16_t* pairs, const unsigned char* p, std::uint32_t& bad) {
  const std::uint32_t hi = pairs[p[0] | p[1] << 8];
  const std::uint32_t lo = pairs[p[2] | p[3] << 8];
  bad |= hi | lo;
  return hi << 12 | lo;
}

// Decodes the `full` digits at `in` and then the four of `last` into the
// `size` bytes at `dst`; returns the digits' flags, kBadPair set when any digit
// was outside the alphabet.
std::uint32_t Decode(const unsigned char* in, std::size_t full, const unsigned char* last, char* dst,
                     std::size_t size) {
  const std::uint16_t* pairs = PairTable();
  std::uint32_t bad = 0;
  std::size_t i = 0, o = 0;
  // Two quanta make 6 bytes, written as one 8-byte store (the next store
  // overwrites the other 2, which stay inside the buffer); four a round.
  const auto store = [dst](std::size_t at, std::uint32_t a, std::uint32_t b) {
    std::uint64_t bytes = (std::uint64_t{a} << 40) | (std::uint64_t{b} << 16);
    if constexpr (std::endian::native == std::endian::little) bytes = std::byteswap(bytes);
    std::memcpy(dst + at, &bytes, sizeof bytes);
  };
  for (; i + 16 <= full && o + 14 <= size; i += 16, o += 12) {
    const std::uint32_t a = Quantum(pairs, in + i, bad);
    const std::uint32_t b = Quantum(pairs, in + i + 4, bad);
    const std::uint32_t c = Quantum(pairs, in + i + 8, bad);
    const std::uint32_t d = Quantum(pairs, in + i + 12, bad);
    store(o, a, b);
    store(o + 6, c, d);
  }
  for (; i < full; i += 4, o += 3) {
    const std::uint32_t w = Quantum(pairs, in + i, bad);
    dst[o] = static_cast<char>(w >> 16);
    dst[o + 1] = static_cast<char>(w >> 8);
    dst[o + 2] = static_cast<char>(w);
  }
  const std::uint32_t w = Quantum(pairs, last, bad);
  const char tail[3] = {static_cast<char>(w >> 16), static_cast<char>(w >> 8), static_cast<char>(w)};
  for (std::size_t k = 0; o < size; ++k, ++o) dst[o] = tail[k];
  return bad;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text, std::size_t max_size) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  const std::size_t size = text.size() / 4 * 3 - padding;
  if (size > max_size) return std::nullopt;

  // The last quantum with its padding digits read as "A" (zero); the padding
  // itself was checked above, and any other "=" is outside the alphabet.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t full = text.size() - 4;
  std::array<unsigned char, 4> last{};
  for (std::size_t k = 0; k < 4; ++k) last[k] = k < 4 - padding ? in[full + k] : 'A';

  std::uint32_t bad = 0;
  std::string out;
  // The size is taken from here, not from the callback's argument: libstdc++ 12
  // hands the callback the buffer's capacity rather than the size asked for.
  out.resize_and_overwrite(size, [&](char* dst, std::size_t) {
    bad = Decode(in, full, last.data(), dst, size);
    return size;
  });
  if (bad & kBadPair) return std::nullopt;
  return out;
}

}  // namespace norvale::catalogue
