/*
 * Turns bytes into Base64 text and back, with the base64url pair doing all the bit work. The
 * padded pair translates the two differing characters and handles the padding around it, and its
 * decoder encodes the result again to prove that the input was the one accepted spelling.
 */
#include "mivo/core/text/base64.h"

#include <array>
#include <cstdint>

namespace mivo {

namespace {

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_url_values() {
  std::array<std::int8_t, 256> values{};
  // Zero cannot mark a foreign character, since it is the value of 'A'.
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < kUrlAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}
constexpr std::array<std::int8_t, 256> kUrlValues = make_url_values();

constexpr Failure kPaddingNotAllowed{"base64url padding is not allowed"};
constexpr Failure kLengthInvalid{"base64url length is invalid"};
constexpr Failure kInvalidBase64Character{"invalid base64url character"};
constexpr Failure kTrailingBits{"base64url has non-zero trailing bits"};
constexpr Failure kNotCanonical{"base64 is not canonical"};

}  // namespace

std::string base64url_encode(ByteView bytes) {
  std::string out;
  // This is 4n/3 rounded up, the exact output length: 1 byte gives 2 characters, 2 give 3.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
    out.push_back(kUrlAlphabet[(v >> 6) & 63]);
    out.push_back(kUrlAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
    out.push_back(kUrlAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Checked<Bytes> base64url_decode(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return kPaddingNotAllowed;
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return kLengthInvalid;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  // Holds only the bits not yet written, at most 12 at a time. For "YWI" (24, 22, 8), 24 x 64 + 22
  // = 1558 yields byte 97 and leaves 6; then 6 x 64 + 8 = 392 yields 98 and leaves 0.
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    const std::int8_t v = kUrlValues[static_cast<unsigned char>(ch)];
    if (v < 0) return kInvalidBase64Character;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // After the byte 0xFF, "_x" leaves 1 here and "_w" leaves 0; accepting both would give one byte
  // two spellings.
  if (acc != 0) return kTrailingBits;
  return out;
}

std::string base64_encode_padded(ByteView bytes) {
  std::string out = base64url_encode(bytes);
  for (char& ch : out) {
    if (ch == '-') ch = '+';
    else if (ch == '_') ch = '/';
  }
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

Checked<Bytes> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0 || text.find_first_of("-_") != std::string_view::npos) return kNotCanonical;
  std::string_view body = text;
  std::size_t padding = 0;
  while (!body.empty() && body.back() == '=') {
    body.remove_suffix(1);
    ++padding;
  }
  if (padding > 2 || (body.empty() && padding > 0)) return kNotCanonical;
  std::string url(body);
  for (char& ch : url) {
    if (ch == '+') ch = '-';
    else if (ch == '/') ch = '_';
  }
  Checked<Bytes> bytes = base64url_decode(url);
  // The decoder's specific reason is replaced, so callers see one message for every refusal.
  if (!bytes) return kNotCanonical;
  if (base64_encode_padded(*bytes) != text) return kNotCanonical;
  return bytes;
}

}  // namespace mivo
