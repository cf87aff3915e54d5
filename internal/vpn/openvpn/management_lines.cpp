#include "internal/vpn/openvpn/management_lines.h"

#include <fmt/format.h>

namespace norvale::vpn::openvpn {

Result<std::optional<std::string>> ManagementLines::Next() {
  auto too_long = [this] { return Error::New(fmt::format("management line exceeds {} bytes", max_line_)); };
  const std::size_t lf = buf_.find('\n', start_);
  if (lf == std::string::npos) {
    buf_.erase(0, start_);
    start_ = 0;
    // A line may end with CR LF, so one byte more may wait for its LF.
    if (buf_.size() > max_line_ + 1 || (buf_.size() == max_line_ + 1 && buf_.back() != '\r')) return too_long();
    return std::optional<std::string>();
  }
  const std::size_t end = lf > start_ && buf_[lf - 1] == '\r' ? lf - 1 : lf;
  if (end - start_ > max_line_) return too_long();
  std::string line = buf_.substr(start_, end - start_);
  start_ = lf + 1;
  return std::optional<std::string>(std::move(line));
}

}  // namespace norvale::vpn::openvpn
