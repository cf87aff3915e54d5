// Fuzzes the management interface's line reader with a peer's bytes: no input
// may crash it, and however the bytes arrive in reads, it hands out the same
// lines and the same error as a plain split of the whole stream.
//
// Input: one byte choosing the line limit (0: the real 65536; else that many
// bytes, so the limit's edges are reached at short lengths), one byte choosing
// the read size (1 to 256), then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/vpn/openvpn/management_lines.h"

namespace {

using norvale::vpn::openvpn::kMaxManagementLine;
using norvale::vpn::openvpn::ManagementLines;

struct Outcome {
  std::vector<std::string> lines;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

// The stream split in one go, by the rule alone.
Outcome Expected(std::string_view s, std::size_t limit) {
  Outcome out;
  const std::string error = "management line exceeds " + std::to_string(limit) + " bytes";
  for (std::size_t lf = s.find('\n'); lf != std::string_view::npos; lf = s.find('\n')) {
    std::string_view line = s.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > limit) {
      out.error = error;
      return out;
    }
    out.lines.emplace_back(line);
    s.remove_prefix(lf + 1);
  }
  if (s.size() > limit + 1 || (s.size() == limit + 1 && !s.ends_with('\r'))) out.error = error;
  return out;
}

// The stream through the reader, `read` bytes at a time.
Outcome Read(std::string_view s, std::size_t limit, std::size_t read) {
  Outcome out;
  ManagementLines lines(limit);
  while (!s.empty()) {
    const std::string_view chunk = s.substr(0, read);
    s.remove_prefix(chunk.size());
    lines.Append(chunk);
    for (;;) {
      auto line = lines.Next();
      if (!line.ok()) {
        out.error = line.error().text();
        return out;
      }
      if (!*line) break;
      if (line->value().find('\n') != std::string::npos || line->value().size() > limit) std::abort();
      out.lines.push_back(std::move(**line));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[0] == 0 ? kMaxManagementLine : data[0];
  const std::size_t read = std::size_t{data[1]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Outcome want = Expected(stream, limit);
  if (Read(stream, limit, read) != want) std::abort();
  if (Read(stream, limit, stream.size() + 1) != want) std::abort();
  return 0;
}
