/*
 * Forks a child joined to its parent by a Unix stream socket and passes texts between them, each
 * sent as a 32-bit length in host byte order followed by its bytes. A stream keeps no message
 * boundaries and may move fewer bytes than asked, so the helpers loop until the full count is
 * through.
 */
#include "mivo/testing/socket_pair_transport.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace mivo::testing {
namespace {

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ForkedChild fork_with_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  ::close(fds[pid == 0 ? 0 : 1]);
  // The child gets pid 0 and `fds[1]`, the parent the child's pid and `fds[0]`.
  return {.pid = pid, .fd = fds[pid == 0 ? 1 : 0]};
}

bool send_text(int fd, std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  return write_all(fd, &n, sizeof n) && write_all(fd, text.data(), text.size());
}

std::optional<std::string> receive_text(int fd) {
  std::uint32_t n = 0;
  if (!read_all(fd, &n, sizeof n)) return std::nullopt;
  std::string text(n, '\0');
  if (!read_all(fd, text.data(), n)) return std::nullopt;
  return text;
}

}  // namespace mivo::testing
