#include "mivo/testing/swtpm/swtpm_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace mivo::testing {
namespace {

// A listening loopback socket on `port` (0: any); -1 on failure.
int listen_on(int port, int& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t size = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(fd);
    return -1;
  }
  bound = ntohs(addr.sin_port);
  return fd;
}

bool have_swtpm() { return ::access("/usr/bin/swtpm", X_OK) == 0; }

}  // namespace

std::unique_ptr<SwtpmFixture> SwtpmFixture::start(const std::string& state_dir) {
  if (!have_swtpm()) return nullptr;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // A free pair of consecutive ports, released just before swtpm binds it.
    int server_port = 0;
    const int server = listen_on(0, server_port);
    if (server < 0) continue;
    int ctrl_port = 0;
    const int ctrl = server_port < 65535 ? listen_on(server_port + 1, ctrl_port) : -1;
    ::close(server);
    if (ctrl < 0) continue;
    ::close(ctrl);
    const std::string server_arg = "type=tcp,port=" + std::to_string(server_port) + ",bindaddr=127.0.0.1";
    const std::string ctrl_arg = "type=tcp,port=" + std::to_string(ctrl_port) + ",bindaddr=127.0.0.1";
    const std::string state_arg = "dir=" + state_dir;
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      ::execl("/usr/bin/swtpm", "swtpm", "socket", "--tpm2", "--server", server_arg.c_str(), "--ctrl",
              ctrl_arg.c_str(), "--tpmstate", state_arg.c_str(), "--flags", "not-need-init,startup-clear",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once the control port answers; a simulator that exited lost the
    // ports to someone else (or cannot run here).
    for (int poll = 0; poll < 250; ++poll) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(ctrl_port));
      const bool up = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (probe >= 0) ::close(probe);
      if (up) return std::unique_ptr<SwtpmFixture>(new SwtpmFixture(pid, server_port));
      ::usleep(20'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return nullptr;
}

SwtpmFixture::~SwtpmFixture() { stop(); }

void SwtpmFixture::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string SwtpmFixture::tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

}  // namespace mivo::testing
