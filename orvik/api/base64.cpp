// See base64.h. OpenSSL converts; the checks around it give the strict reading.
#include "orvik/api/base64.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace norvale::orvik::api {

namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Error Illegal(std::size_t at) { return Error::New(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length; the values encoded here are small.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

Result<Bytes> DecodeBase64(std::string_view text) {
  // The text without line breaks, and where each of its bytes stood.
  std::string clean;
  std::vector<std::size_t> origin;
  clean.reserve(text.size());
  origin.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean.push_back(text[i]);
    origin.push_back(i);
  }
  std::size_t padding = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const char c = clean[i];
    if (c == '=') {
      // Only the last one or two bytes of a whole group may be padding.
      const std::size_t from_end = clean.size() - i;
      if (clean.size() % 4 != 0 || from_end > 2 || (from_end == 2 && clean.back() != '=')) return Illegal(origin[i]);
      if (padding == 0) padding = from_end;
      continue;
    }
    if (!InAlphabet(c)) return Illegal(origin[i]);
  }
  if (clean.size() % 4 != 0) return Illegal(text.size());
  if (clean.empty()) return Bytes{};
  if (clean.size() > static_cast<std::size_t>(INT32_MAX)) return Illegal(0);
  Bytes out(clean.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return Illegal(0);
  out.resize(out.size() - padding);
  return out;
}

}  // namespace norvale::orvik::api
