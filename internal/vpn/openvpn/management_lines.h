// The management interface's byte stream as lines: LF ends a line and a CR
// just before it is dropped. A line longer than the limit ends the stream
// with an error, found as soon as the bytes held prove it, so a peer that
// never sends LF cannot make the reader hold more than a line and a byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvale::vpn::openvpn {

inline constexpr std::size_t kMaxManagementLine = 65536;

class ManagementLines {
 public:
  explicit ManagementLines(std::size_t max_line = kMaxManagementLine) : max_line_(max_line) {}

  // Takes the bytes just read.
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // The next complete line; none when the bytes so far end mid-line; the
  // error "management line exceeds 65536 bytes" (with the limit) once a line
  // is too long, after every line before it.
  Result<std::optional<std::string>> Next();

 private:
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;  // where the first line not yet handed out begins
};

}  // namespace norvale::vpn::openvpn
