// A stand-in for the openvpn program that tests start in its place. It reads
// "behaviour.txt" from its working directory (the program's folder), one
// instruction per line, and does what it says:
//   record <file>     write argv, the working directory and the open descriptors to <file>
//   stdout <text>     write <text> and LF to standard output
//   stderr <text>     the same on standard error
//   ignore-sigterm    ignore SIGTERM
//   grandchild        fork a process that sleeps until killed; its pid is recorded
//   management        serve the management interface named in the configuration:
//                     check the password, answer as the lines below say, record
//                     "password ok" (or "password wrong") and everything read, and
//                     exit 0 on "signal SIGTERM"
//   mgmt <line>       a line to send once the three first lines arrived
//   exit <code>       exit with <code> once everything else is done (else wait for a signal)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The pid as the file system's /proc names it: the caller's own pid even
// when the program runs as the first process of a PID namespace of its own.
std::string OuterPid() {
  char buf[32] = {};
  ssize_t n = ::readlink("/proc/self", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}

std::string OpenDescriptors() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[PATH_MAX] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out += "fd " + std::to_string(fd) + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  }
  ::closedir(d);
  return out;
}

// The port and password file of the configuration's "management" line.
bool ManagementOf(const std::string& config, int& port, std::string& password_file) {
  std::ifstream in(config);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("management 127.0.0.1 ")) continue;
    std::string rest = line.substr(21);
    port = std::atoi(rest.c_str());
    auto q = rest.find('"');
    if (q == std::string::npos) return false;
    password_file = rest.substr(q + 1, rest.rfind('"') - q - 1);
    return true;
  }
  return false;
}

// Serves one management connection; returns what to record.
std::string ServeManagement(const std::string& config, const std::vector<std::string>& sends) {
  int port = 0;
  std::string password_file;
  if (!ManagementOf(config, port, password_file)) return "no management line\n";
  std::string password;
  std::ifstream(password_file) >> password;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
    return "cannot listen\n";
  int conn = ::accept(fd, nullptr, nullptr);
  std::string read;
  char buf[4096];
  std::string report;
  bool greeted = false;
  for (;;) {
    if (!greeted && read.find("bytecount 1\n") != std::string::npos) {
      greeted = true;
      report += read.starts_with(password + "\n") ? "password ok\n" : "password wrong\n";
      for (const auto& l : sends) {
        std::string out = l + "\n";
        (void)!::write(conn, out.data(), out.size());
      }
    }
    if (read.find("signal SIGTERM\n") != std::string::npos) break;
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    read.append(buf, static_cast<std::size_t>(n));
  }
  return report + "read " + std::to_string(read.size()) + "\n" +
         (read.find("signal SIGTERM\n") != std::string::npos ? "sigterm\n" : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::ifstream in("behaviour.txt");
  std::string line;
  std::string record;
  int exit_code = -1;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  in.close();

  std::string report;
  bool management = false;
  std::vector<std::string> sends;
  for (const auto& l : lines) {
    std::string key = l.substr(0, l.find(' '));
    std::string value = l.size() > key.size() + 1 ? l.substr(key.size() + 1) : "";
    if (key == "record") {
      record = value;
    } else if (key == "stdout") {
      std::printf("%s\n", value.c_str());
      std::fflush(stdout);
    } else if (key == "stderr") {
      std::fprintf(stderr, "%s\n", value.c_str());
    } else if (key == "ignore-sigterm") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (key == "grandchild") {
      int p[2];
      if (::pipe(p) != 0) return 3;
      pid_t g = ::fork();
      if (g == 0) {
        ::close(p[0]);
        std::string me = OuterPid();
        (void)!::write(p[1], me.data(), me.size());
        ::close(p[1]);
        for (;;) ::pause();
      }
      ::close(p[1]);
      char buf[32] = {};
      ssize_t n = ::read(p[0], buf, sizeof buf - 1);
      ::close(p[0]);
      report += "grandchild " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
    } else if (key == "management") {
      management = true;
    } else if (key == "mgmt") {
      sends.push_back(value);
    } else if (key == "exit") {
      exit_code = std::atoi(value.c_str());
    }
  }
  if (management) {
    report += ServeManagement(argc > 2 ? argv[2] : "", sends);
    if (report.find("sigterm") != std::string::npos) exit_code = 0;
  }
  if (!record.empty()) {
    std::string text = "pid " + OuterPid() + "\n";
    for (int i = 0; i < argc; ++i) text += "arg " + std::string(argv[i]) + "\n";
    char cwd[PATH_MAX] = {};
    if (::getcwd(cwd, sizeof cwd) != nullptr) text += "cwd " + std::string(cwd) + "\n";
    text += OpenDescriptors();
    text += report;
    std::string tmp = record + ".tmp";
    std::ofstream(tmp) << text;
    std::rename(tmp.c_str(), record.c_str());
  }
  if (exit_code >= 0) return exit_code;
  for (;;) ::pause();
}
