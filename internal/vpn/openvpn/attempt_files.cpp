// The attempt's files (see attempt_files.h).
#include "internal/vpn/openvpn/attempt_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/fs/random.h"

namespace norvale::vpn::openvpn {
namespace {

// Puts the files of one server attempt on disk and renders its configuration text. The functions
// share no state: the caller makes the attempt directory first, writes into it by full path, then
// hands those paths and the chosen port to ConnectionConfigText, which touches no file. The log
// goes into the data directory itself, so it outlasts the attempt directory. A failed system call
// comes back as an error built from its errno.
std::string ForwardSlashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace

Result<std::string> CreateAttemptDirectory(const std::string& data_dir) {
  std::string tmpl = data_dir + "/" + std::string(kAttemptDirPrefix) + "XXXXXX";
  // Replaces the X's inside tmpl itself, so from here on tmpl is the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::Sys(errno, "create OpenVPN attempt directory");
  // mkdtemp's mode passes through the umask; this makes it exactly 0700.
  if (::chmod(tmpl.c_str(), 0700) != 0) {
    // Built before rmdir, which may overwrite errno.
    Error err = Error::Sys(errno, "create OpenVPN attempt directory");
    ::rmdir(tmpl.c_str());
    return err;
  }
  return tmpl;
}

Error RemoveAttemptDirectory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // does not follow symbolic links
  // A directory that is already gone sets no error, so removing twice succeeds.
  if (ec) return Error::Sys(ec.value(), "remove OpenVPN attempt directory");
  return {};
}

Error WritePrivateFile(const std::string& path, std::string_view data) {
  std::string name = std::filesystem::path(path).filename().string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys(errno, "write " + name);
  std::size_t done = 0;
  // write may take only part of the data, so the loop resumes at done. Empty data leaves an empty
  // file.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of zero sets no errno, so EIO stands in for it; close could overwrite errno too.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return Error::Sys(e, "write " + name);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Error::Sys(errno, "write " + name);
  return {};
}

Result<std::string> NewManagementPassword() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto err = platform::FillRandom(bytes)) return Wrap(err, "management password");
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Result<int> ChooseManagementPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Sys(errno, "choose management port");
  platform::ScopedFd owner(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
    return Error::Sys(errno, "choose management port");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Error::Sys(errno, "choose management port");
  // The port is in network byte order: unconverted, 40123 (0x9CBB) would read as 48028 (0xBB9C) on
  // a little-endian machine.
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<platform::ScopedFd> OpenAttemptLog(const std::string& data_dir) {
  std::string path = data_dir + "/" + std::string(kLogName);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys(errno, "open openvpn.log");
  platform::ScopedFd owner(fd);
  // open applies its mode only to a file it creates; a log left from before keeps its old mode
  // until this call.
  if (::fchmod(fd, 0600) != 0) return Error::Sys(errno, "open openvpn.log");
  return owner;
}

std::string ConnectionConfigText(const ConnectionConfig& c) {
  const bool linux_form = !c.device_name.empty();
  std::string out = c.kept;
  auto line = [&](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  line("client");
  line(linux_form ? "dev " + c.device_name : "dev tun");
  if (!linux_form) line("windows-driver tap-windows6");
  line("disable-dco");
  // OpenVPN infers the type only from names starting with tun or tap, so a device such as nvtun7
  // needs it stated.
  line(linux_form ? std::string("dev-type tun") : fmt::format("dev-node \"{}\"", kOpenVPNAdapterName));
  line("proto " + c.transport);
  line(fmt::format("remote {} {}", c.server_ip, c.port));
  line("local " + c.local_address);
  line("lport 0");
  line("route-nopull");
  // "local" leaves out OpenVPN's own host route to the server; the attempt has already prepared
  // that one.
  line("redirect-gateway def1 local");
  line("route-delay");
  line("dhcp-option DNS 1.1.1.1");
  line("dhcp-option DNS 1.0.0.1");
  line("script-security 1");
  line("remote-cert-tls server");
  line("auth-nocache");
  // Inside double quotes OpenVPN reads a backslash as an escape, so C:\ProgramData is written
  // C:/ProgramData.
  line(fmt::format("auth-user-pass \"{}\"", ForwardSlashes(c.auth_path)));
  line(fmt::format("management 127.0.0.1 {} \"{}\"", c.management_port, ForwardSlashes(c.management_path)));
  // OpenVPN waits for a release over the management interface before it connects.
  line("management-hold");
  line("connect-retry-max 1");
  line("connect-timeout 15");
  line("resolv-retry 0");
  line("ping 10");
  line("ping-exit 30");
  line("verb 3");
  return out;
}

}  // namespace norvale::vpn::openvpn
