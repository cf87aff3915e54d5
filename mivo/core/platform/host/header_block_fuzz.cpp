// Fuzzes the received-header parser and the declared length: names come out
// lower-case, once each, and a declared length is only given for a status that
// carries a body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "mivo/core/platform/host/header_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>((data[0] << 8 | data[1]) % 700);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const mivo::HttpHeaderList headers = mivo::http_header_block_parse(text);
  std::set<std::string> names;
  for (const mivo::HttpHeader& h : headers) {
    if (h.name.empty() || !names.insert(h.name).second) std::abort();
    for (const char c : h.name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  const std::optional<std::uint64_t> length = mivo::http_content_length(status, headers);
  if (length && (status < 200 || status == 204 || status == 304)) std::abort();
  (void)mivo::http_header_single(headers, "content-length");
  return 0;
}
