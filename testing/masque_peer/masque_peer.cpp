/*
 * Runs the peer program as a child process and talks to it over two pipes. Start writes the key
 * files, spawns the child, starts the reader thread and takes the address from the "listening"
 * line. From then on Send writes commands to the child's input, while Read splits its output into
 * lines that WaitLine searches. `mu_` guards the lines and the end flag that those threads share.
 * Stop closes the input and reaps the child, and it must come before the reader is joined, because
 * the reader ends only with the child's output.
 */
#include "testing/masque_peer/masque_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

namespace norvale::testing {

namespace {

Error WriteFile(const std::string& path, const std::string& text) {
  // O_EXCL refuses a file that already exists, and mode 0600 keeps the private key readable by its
  // owner alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys(errno, "create " + path);
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole ? Error() : Error::New("short write to " + path);
}

}  // namespace

Result<std::unique_ptr<MasquePeer>> MasquePeer::Start(const Options& options) {
  if (kMasquePeerProgram[0] == '\0') return Error::New("this build has no masque_peer program");
  // Owned from the start, so each early return below runs the destructor, which removes the folder
  // and stops a child already started.
  std::unique_ptr<MasquePeer> p(new MasquePeer());
  // mkdtemp replaces the X characters in place, so the string must be writable.
  std::string dir = (std::filesystem::temp_directory_path() / "masque-peer-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return Error::Sys(errno, "mkdtemp");
  p->dir_ = dir;
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem", client = dir + "/client-key.pem";
  if (auto err = WriteFile(cert, Pem("CERTIFICATE", options.certificate))) return err;
  if (auto err = WriteFile(key, Pem("EC PRIVATE KEY", options.private_key))) return err;
  if (auto err = WriteFile(client, Pem("PUBLIC KEY", options.client_public_key))) return err;

  int in[2], out[2];
  // Close-on-exec leaves the child only the copies made on 0 and 1. If it inherited the write end
  // of its own input, closing ours would never end that input.
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::Sys(errno, "pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Error::Sys(errno, "pipe");
  }
  std::vector<std::string> args = {kMasquePeerProgram, "-listen",   "127.0.0.1:0",      "-cert",
                                   cert,               "-key",      key,                "-client-key",
                                   client,             "-protocol", options.protocol,   "-authority",
                                   options.authority};
  std::vector<char*> argv;
  // These pointers lead into `args`, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Returns the error number itself and does not report through errno.
  const int rc = ::posix_spawn(&p->pid_, kMasquePeerProgram, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed here, so Read sees the end of output once the child has gone.
  p->to_peer_ = in[1];
  p->from_peer_ = out[0];
  if (rc != 0) {
    // Keeps Stop from waiting for a process that never started.
    p->pid_ = -1;
    return Error::Sys(rc, std::string("start ") + kMasquePeerProgram);
  }
  // The thread holds a plain pointer; the destructor joins it before the members go.
  p->reader_ = std::thread([peer = p.get()] { peer->Read(); });

  auto listening = p->WaitLine("listening ");
  // WaitLine matches anywhere in a line, so the start is checked too. An empty result means that
  // the time ran out or the output ended.
  if (!listening || listening->rfind("listening ", 0) != 0) return Error::New("the peer did not start listening");
  const std::string where = listening->substr(10);
  const auto colon = where.rfind(':');
  auto* in4 = reinterpret_cast<sockaddr_in*>(&p->address_);
  in4->sin_family = AF_INET;
  if (colon == std::string::npos || ::inet_pton(AF_INET, where.substr(0, colon).c_str(), &in4->sin_addr) != 1)
    return Error::New("the peer listens on " + where);
  in4->sin_port = htons(static_cast<std::uint16_t>(std::stoul(where.substr(colon + 1))));
  return p;
}

MasquePeer::~MasquePeer() {
  // The order matters: the child's exit ends the blocked read, the join then returns, and only
  // after that may the descriptor be closed.
  Stop();
  if (reader_.joinable()) reader_.join();
  if (from_peer_ >= 0) ::close(from_peer_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Can be called again: with the child already reaped it returns -1.
int MasquePeer::Stop() {
  if (to_peer_ >= 0) {
    ::close(to_peer_);  // the end of its input stops the peer
    to_peer_ = -1;
  }
  if (pid_ <= 0) return -1;
  int status = 0;
  bool exited = false;
  // The peer closes its connections and exits at once; the bound is only
  // for a peer that hangs.
  for (int i = 0; i < 1000 && !exited; ++i) {
    // waitpid gives 0 while the child runs. 1000 rounds of 20 ms allow it about 20 seconds.
    exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!exited) ::usleep(20000);
  }
  if (!exited) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Error MasquePeer::Send(const std::string& command) {
  const std::string line = command + "\n";
  if (to_peer_ < 0 || ::write(to_peer_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return Error::New("the peer takes no more commands");
  return {};
}

void MasquePeer::Read() {
  // Keeps an unfinished line between reads; text without a final newline is dropped at the end.
  std::string buffered;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(from_peer_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffered.append(buf, static_cast<std::size_t>(n));
    // Taken after the read, so a silent peer does not block WaitLine or lines().
    std::lock_guard lock(mu_);
    for (auto nl = buffered.find('\n'); nl != std::string::npos; nl = buffered.find('\n')) {
      lines_.push_back(buffered.substr(0, nl));
      buffered.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> MasquePeer::WaitLine(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // Searches from the first line each time, so a line that came before the call is found, and the
  // same text gives the same line again. `ended_` cuts the wait short when no more can come.
  changed_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) {
        found = l;
        return true;
      }
    return ended_;
  });
  return found;
}

std::vector<std::string> MasquePeer::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace norvale::testing
