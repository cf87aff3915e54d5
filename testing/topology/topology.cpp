// The client side of the test topology (see topology.h).
#include "testing/topology/topology.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "testing/netns/netns.h"

extern char** environ;

namespace norvale::testing::topology {

namespace {

// How long the peer may take to answer one line.
constexpr int kAnswerLimitMs = 30000;

}  // namespace

// Each step waits for the one before: the peer says "ns", the veth is made and configured, "go"
// lets the peer continue, and "ready " brings the origin. An error return after the object exists
// runs the destructor, which cleans up what was started so far.
Result<std::unique_ptr<Topology>> Topology::Start(const Options& options) {
  if (auto err = netns::PrepareOwnNamespace()) return Wrap(err, "client namespace");
  std::unique_ptr<Topology> t(new Topology());
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of the peer, while the dup2 copies on 0 and 1
  // survive. If the peer inherited in[1], closing to_peer_ would not give it end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return Error::Sys(errno, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = options.peer_program;
  char* argv[] = {program.data(), nullptr};
  int rc = ::posix_spawn(&t->pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Stored before rc is checked, so that the destructor closes both ends even when the spawn
  // failed.
  t->to_peer_ = in[1];
  t->from_peer_ = out[0];
  // posix_spawn returns the error number instead of setting errno. pid_ goes back to -1 so that
  // the destructor neither waits for nor kills a process that was not started.
  if (rc != 0) {
    t->pid_ = -1;
    return Error::Sys(rc, "start " + program);
  }

  auto first = t->ReadLine();
  if (!first.ok()) return Wrap(first.error(), "peer namespace");
  if (*first != "ns") return Error::New("peer namespace: " + *first);
  const std::string pid = std::to_string(t->pid_);
  // The pid names the namespace that receives the far end, so the peer must already be in its own.
  // Addresses and link state come before the default routes, whose gateways must be reachable on
  // the link; nodad makes the IPv6 address usable at once.
  const std::vector<std::vector<std::string>> client = {
      {"link", "add", kClientLink, "type", "veth", "peer", "name", kPeerLink, "netns", pid},
      {"addr", "add", std::string(kClientV4) + "/24", "dev", kClientLink},
      {"-6", "addr", "add", std::string(kClientV6) + "/64", "dev", kClientLink, "nodad"},
      {"link", "set", kClientLink, "up"},
      {"route", "add", "default", "via", kGatewayV4, "dev", kClientLink},
      {"-6", "route", "add", "default", "via", kGatewayV6, "dev", kClientLink},
  };
  for (const auto& args : client)
    if (auto err = netns::Ip(args)) return Wrap(err, "client side");

  const std::string go = "go " + options.work_dir + "\n";
  if (::write(t->to_peer_, go.data(), go.size()) != static_cast<ssize_t>(go.size())) return Error::Sys(errno, "peer");
  auto ready = t->ReadLine();
  if (!ready.ok()) return Wrap(ready.error(), "peer start");
  if (!ready->starts_with("ready ")) return Error::New("peer start: " + *ready);
  t->origin_ = ready->substr(6);
  std::ifstream ca(options.work_dir + "/ca.pem");
  std::stringstream text;
  text << ca.rdbuf();
  t->ca_pem_ = text.str();
  // Also catches a file that could not be opened, which leaves the text empty.
  if (t->ca_pem_.empty()) return Error::New("peer start: no CA");
  return t;
}

Topology::~Topology() {
  // The kernel tears a dead namespace down in the background, and the veth pair
  // with it: deleted here, the link's name is free when this returns, for the
  // next topology of the same test process.
  if (pid_ > 0) (void)netns::Ip({"link", "del", kClientLink});
  if (to_peer_ >= 0) ::close(to_peer_);  // end of input ends the peer
  if (pid_ > 0) {
    int status = 0;
    // 100 tries 20 ms apart give the peer about two seconds to exit before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the pid may be reused, so it must not reach the kill below.
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (from_peer_ >= 0) ::close(from_peer_);
}

// One read may bring several lines or part of one, so the rest stays in buffered_ for later calls:
// "a\nb\nc" yields "a", then "b", and keeps "c" until its newline arrives.
Result<std::string> Topology::ReadLine() {
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    pollfd p{.fd = from_peer_, .events = POLLIN, .revents = 0};
    // The limit applies to each wait, so it bounds the peer's silence and not the time for a whole
    // line.
    int r = ::poll(&p, 1, kAnswerLimitMs);
    if (r == 0) return Error::New("the peer did not answer");
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "poll");
    }
    char buf[4096];
    ssize_t n = ::read(from_peer_, buf, sizeof buf);
    if (n <= 0) return Error::New("the peer has ended");
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// A line holding just "." ends the answer and is not returned, so a bare "." gives an empty
// vector.
Result<std::vector<std::string>> Topology::Command(const std::string& line) {
  const std::string sent = line + "\n";
  if (::write(to_peer_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size()))
    return Error::Sys(errno, "write to the peer");
  std::vector<std::string> lines;
  for (;;) {
    auto l = ReadLine();
    if (!l.ok()) return l.error();
    if (*l == ".") return lines;
    lines.push_back(std::move(*l));
  }
}

int Topology::Registrations() {
  auto r = Command("registrations");
  // An answer of other than one line counts as a failure too.
  if (!r.ok() || r->size() != 1) return -1;
  return std::stoi(r->front());
}

Error Topology::StallMasque(bool stall) {
  auto r = Command(stall ? "stall" : "serve");
  return r.ok() ? Error() : r.error();
}

Error Topology::CutMasque() {
  auto r = Command("cut");
  return r.ok() ? Error() : r.error();
}

std::vector<std::string> Topology::Frames() {
  auto r = Command("frames");
  // The error becomes a line of its own, so a failed command does not look like an empty capture.
  return r.ok() ? *r : std::vector<std::string>{"error: " + r.error().text()};
}

std::vector<std::string> Topology::Records() {
  auto r = Command("records");
  return r.ok() ? *r : std::vector<std::string>{"error: " + r.error().text()};
}

Error Topology::Clear() {
  auto r = Command("clear");
  return r.ok() ? Error() : r.error();
}

}  // namespace norvale::testing::topology
