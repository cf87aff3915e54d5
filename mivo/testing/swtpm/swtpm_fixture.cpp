/*
 * Runs a TPM simulator as a child process and hands back an object that owns it. Starting means
 * finding two consecutive free loopback ports, forking the simulator on them and polling until
 * both take connections, with another pair tried when that does not come about. A manufactured
 * start first copies a state prepared once per process, then follows the same path. An exit
 * handler removes the prepared state, while the caller's folder stays.
 */
#include "mivo/testing/swtpm/swtpm_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace mivo::testing {
namespace {

namespace fs = std::filesystem;

// A listening loopback socket on `port` (0: any); -1 on failure.
int listen_on(int port, int& bound) {
  // Close-on-exec keeps the socket out of programs started meanwhile, which would otherwise hold
  // the port after it is closed here.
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
  // With port 0 the kernel has chosen the number, so it is read back from the socket. `bound` is
  // left untouched on failure.
  bound = ntohs(addr.sin_port);
  return fd;
}

// Whether something accepts a connection on the loopback port.
bool answers(int port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  return up;
}

bool have_swtpm() { return ::access("/usr/bin/swtpm", X_OK) == 0; }

// Runs a program with its output discarded; true when it exits with 0.
bool run_quietly(const std::vector<std::string>& argv) {
  // Holds pointers into the strings of `argv`, ended by the null that execv needs. It is built
  // before the fork, so the child has nothing to allocate.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // The child leaves through _exit when execv fails, so it does not run the exit handler that
  // would remove the parent's manufactured folder. The code 127 then counts as a failure in the
  // parent.
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Manufactured {
  std::string root;   // removed when the process ends
  std::string state;  // holds the TPM state file
  std::string ca;     // the local CA's folder
};

std::string manufactured_root;

void remove_manufactured() {
  std::error_code error;
  if (!manufactured_root.empty()) fs::remove_all(manufactured_root, error);
}

// The manufactured state, made on first use; nothing when it cannot be made.
const std::optional<Manufactured>& manufactured() {
  static std::once_flag once;
  static std::optional<Manufactured> made;
  // The flag is spent even when the lambda returns early, so a failure is remembered and later
  // calls get the same empty result without another try.
  std::call_once(once, [] {
    if (::access("/usr/bin/swtpm_setup", X_OK) != 0 || ::access("/usr/bin/swtpm_localca", X_OK) != 0) return;
    std::string pattern = (fs::temp_directory_path() / "mivo-swtpm-ca-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    // Recorded before the setup runs, so that the folder is removed at exit even if the setup
    // fails.
    manufactured_root = pattern;
    std::atexit(remove_manufactured);
    const Manufactured m{pattern, pattern + "/state", pattern + "/ca"};
    std::error_code error;
    fs::create_directory(m.state, error);
    fs::create_directory(m.ca, error);
    // Each stream is a temporary that is closed at the end of its statement, so the files are
    // written out before swtpm_setup reads them.
    std::ofstream(m.root + "/setup.conf") << "create_certs_tool = /usr/bin/swtpm_localca\n"
                                          << "create_certs_tool_config = " << m.root << "/localca.conf\n"
                                          << "create_certs_tool_options = " << m.root << "/localca.options\n"
                                          << "active_pcr_banks = sha256\n";
    std::ofstream(m.root + "/localca.conf") << "statedir = " << m.ca << "\n"
                                            << "signingkey = " << m.ca << "/signkey.pem\n"
                                            << "issuercert = " << m.ca << "/issuercert.pem\n"
                                            << "certserial = " << m.ca << "/certserial\n";
    std::ofstream(m.root + "/localca.options") << "--platform-manufacturer Norvale\n--platform-version 2.1\n"
                                               << "--platform-model test\n";
    if (!run_quietly({"/usr/bin/swtpm_setup", "--tpm2", "--tpmstate", m.state, "--create-ek-cert", "--config",
                      m.root + "/setup.conf", "--overwrite"})) {
      return;
    }
    made = m;
  });
  return made;
}

}  // namespace

std::unique_ptr<SwtpmFixture> SwtpmFixture::start(const std::string& state_dir) {
  if (!have_swtpm()) return nullptr;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // A free pair of consecutive ports, released just before swtpm binds it.
    int server_port = 0;
    // The first socket stays open while the next port is tried, so both are free at the same
    // moment. If the kernel gives 40000, the control port is 40001; 65535 has no successor and
    // leads to another attempt.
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
    // Ready once both ports answer (swtpm may open the control channel before
    // the server socket); a simulator that exited lost the ports to someone
    // else (or cannot run here).
    for (int poll = 0; poll < 250; ++poll) {
      int status = 0;
      // An exited simulator is looked for before the ports are probed, as another process may be
      // the one answering on them.
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      const bool up = answers(ctrl_port) && answers(server_port);
      if (up) return std::unique_ptr<SwtpmFixture>(new SwtpmFixture(pid, server_port));
      ::usleep(20'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return nullptr;
}

std::unique_ptr<SwtpmFixture> SwtpmFixture::start_manufactured(const std::string& state_dir) {
  const std::optional<Manufactured>& m = manufactured();
  if (!m) return nullptr;
  std::error_code error;
  // The simulator works on a copy, so what it writes does not reach the shared state that later
  // calls copy.
  fs::copy(m->state, state_dir, fs::copy_options::overwrite_existing | fs::copy_options::recursive, error);
  if (error) return nullptr;
  return start(state_dir);
}

std::optional<std::string> SwtpmFixture::local_ca_certificate_path() {
  const std::optional<Manufactured>& m = manufactured();
  if (!m) return std::nullopt;
  return m->ca + "/issuercert.pem";
}

SwtpmFixture::~SwtpmFixture() { stop(); }

void SwtpmFixture::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop. With a pid of
  // -1, kill would signal every process this one has permission to signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string SwtpmFixture::tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

}  // namespace mivo::testing
