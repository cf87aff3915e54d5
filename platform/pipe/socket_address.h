// The sockaddr of a pipe path, refusing paths that do not fit sun_path (the
// kernel would otherwise cut them and bind or reach the wrong name).
#pragma once

#include <cstring>
#include <string>
#include <sys/un.h>

#include "base/result.h"

namespace norvale::platform {

inline Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return Errorf("pipe path is too long or malformed: {}", path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace norvale::platform
