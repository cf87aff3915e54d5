/*
 * Converts header lists to and from CR LF text and answers questions about them. Encoding is
 * strict and gives up at the first bad byte, whereas parsing skips lines it cannot use and has no
 * failure result. Parsed names are lower-cased and merged, so the length lookup can search for one
 * exact spelling; the other two lookups ignore ASCII case and therefore also work on lists that
 * were not parsed.
 */
#include "mivo/core/platform/host/header_block.h"

#include <algorithm>
#include <limits>

#include "mivo/core/text/text_rules.h"

namespace mivo {
namespace {

// Colon, space and control bytes are outside this set, so an accepted name cannot end early or
// break the line.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

std::optional<std::string> http_header_block_encode(const HttpHeaderList& headers) {
  std::string block;
  for (const HttpHeader& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char)) return std::nullopt;
    // Refusing CR and LF is what keeps a value from adding a header line of its own.
    for (const char c : h.value) {
      const auto u = static_cast<unsigned char>(c);
      if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
    }
    block.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  return block;
}

HttpHeaderList http_header_block_parse(std::string_view text) {
  HttpHeaderList out;
  std::size_t start = 0;
  // After a final CR LF `start` equals the size; that last pass sees an empty line and leaves
  // through the break.
  while (start <= text.size()) {
    const std::size_t end = text.find("\r\n", start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon != 0) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
      const std::string_view value = text_trim_either_char(line.substr(colon + 1), U' ', U'\t');
      // Names in `out` are already lower-case, so an exact comparison finds repeats: "a1" followed
      // by "b2" becomes "a1,b2".
      auto found = std::find_if(out.begin(), out.end(), [&](const HttpHeader& h) { return h.name == name; });
      if (found != out.end()) {
        found->value.append(",").append(value);
      } else {
        out.push_back({std::move(name), std::string(value)});
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return out;
}

std::optional<std::uint64_t> http_content_length(std::uint16_t status, const HttpHeaderList& headers) {
  if (status < 200 || status == 204 || status == 304) return std::nullopt;
  auto found = std::find_if(headers.begin(), headers.end(), [](const HttpHeader& h) { return h.name == "content-length"; });
  if (found == headers.end()) return std::nullopt;
  std::string_view digits = found->value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. For
    // 18446744073709551616 the last digit is 6, the bound is 1844674407370955160 and `value` is
    // 1844674407370955161, so it is refused; with a last digit of 5 the bound equals `value` and
    // the number passes.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

bool http_header_present(const HttpHeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return ascii_iequal(h.name, name); });
}

// The returned view points into `headers`, which must outlive it. A duplicate is seen only as
// separate entries; repeats joined by the parser come back as one value.
Checked<std::string_view> http_header_single(const HttpHeaderList& headers, std::string_view name) {
  const HttpHeader* found = nullptr;
  for (const HttpHeader& h : headers) {
    if (!ascii_iequal(h.name, name)) continue;
    if (found != nullptr) return Failure{"response header is duplicated"};
    found = &h;
  }
  if (found == nullptr) return Failure{"response header is missing"};
  // Parsing splits at the CR LF pair alone, so a single CR or LF can still be inside a value here.
  if (text_is_blank(found->value) || found->value.find_first_of("\r\n") != std::string::npos) {
    return Failure{"response header is malformed"};
  }
  return std::string_view(found->value);
}

}  // namespace mivo
