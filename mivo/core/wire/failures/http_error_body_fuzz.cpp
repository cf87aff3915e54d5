// Fuzzes the error-body classification: it never throws or crashes, keeps the
// status, and gives "http_error" or a word of the error-word grammar.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mivo/core/wire/failures/api_failure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const mivo::ApiFailure f = mivo::classify_http_error_response(status, body);
  if (f.status != status) std::abort();
  if (f.code != "http_error") {
    if (f.code.empty() || f.code.size() > 64 || f.code[0] < 'a' || f.code[0] > 'z') std::abort();
    for (const char c : f.code) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) std::abort();
    }
  }
  return 0;
}
