// Test namespaces (see netns.h).
#include "testing/netns/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

// Builds isolated networks by running the ip tool in child processes and by moving threads between
// network namespaces. Changes to the caller's own namespace pass through a check that compares
// namespace inodes and refuses when it cannot tell them apart. A peer namespace is created by a
// thread that unshares and then stays parked, leaving its thread id and an open descriptor as two
// handles on it. The id lets ip place one end of a veth pair there, and the descriptor lets a
// child or the calling thread enter it. Setup steps stop at the first error.
extern char** environ;

namespace norvale::testing::netns {
namespace {

// Two processes share a namespace when these inodes match; stat follows the /proc link to the
// namespace object itself.
Result<ino_t> NamespaceInode(const char* path) {
  struct stat st{};
  if (::stat(path, &st) != 0) return Error::Sys(errno, std::string("stat ") + path);
  return st.st_ino;
}

// The pointers refer into the strings of args, which must outlive the result and stay unmodified.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

Error WaitChild(pid_t pid, const std::vector<std::string>& args) {
  int status = 0;
  // A signal can interrupt the wait; retrying keeps the child from being left unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::Sys(errno, "waitpid");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string cmd;
  for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
  // A child killed by a signal has no exit code and is reported as -1.
  return Error::New(cmd + ": exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

// Runs "ip args" in a child; with `ns_fd` >= 0 the child enters that namespace first.
Error RunIp(const std::vector<std::string>& args, int ns_fd) {
  std::vector<std::string> full = {"ip"};
  full.insert(full.end(), args.begin(), args.end());
  // Built before the fork: in a multithreaded process another thread may hold the allocator's lock
  // at that moment, and the child could then block on an allocation.
  auto argv = Argv(full);
  pid_t pid = ::fork();
  if (pid < 0) return Error::Sys(errno, "fork");
  if (pid == 0) {
    // Switches the child alone, so the caller's namespace is untouched. Status 126 reports a
    // failed switch and 127 an ip that could not be executed.
    if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  return WaitChild(pid, full);
}

}  // namespace

Error CheckNotHostNamespace() {
  // Namespaces belong to threads, so this reads thread-self; /proc/self would describe the main
  // thread.
  auto self = NamespaceInode("/proc/thread-self/ns/net");
  if (!self.ok()) return self.error();
  // The machine's namespace is that of process 1. Where process 1 cannot be
  // read (a confined runner), the nearest ancestor whose namespace can be read
  // stands in for it: a test's own namespace differs from its runner's.
  if (auto host = NamespaceInode("/proc/1/ns/net"); host.ok()) {
    if (*self == *host) return Error::New("refusing to change the network: this is the machine's own namespace");
    return {};
  }
  pid_t pid = ::getppid();
  // An unreadable ancestor is skipped by going on to its parent. The first readable one decides,
  // and running out of ancestors ends in a refusal.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    std::string base = "/proc/" + std::to_string(pid) + "/";
    if (auto other = NamespaceInode((base + "ns/net").c_str()); other.ok()) {
      if (*other == *self) {
        return Error::New("refusing to change the network: the namespace is shared with the test runner");
      }
      return {};
    }
    std::ifstream stat_file(base + "stat");
    std::string line;
    if (!std::getline(stat_file, line)) break;
    // The command name in parentheses may itself contain spaces or parentheses, so parsing starts
    // after the last one. From "42 (a) b) S 7" this leaves "S 7", state S and parent 7.
    auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) break;
    std::istringstream fields(line.substr(paren + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    pid = parent;
  }
  return Error::New("refusing to change the network: cannot tell this namespace from the machine's");
}

Error Ip(const std::vector<std::string>& args) {
  NV_RETURN_IF_ERROR(CheckNotHostNamespace());
  // With -1 the child stays in the namespace it inherits from the calling thread.
  return RunIp(args, -1);
}

Error PrepareOwnNamespace() {
  NV_RETURN_IF_ERROR(CheckNotHostNamespace());
  return Ip({"link", "set", "lo", "up"});
}

// Handshake between Create and the parked thread: mu guards ready, stop and the results, and cv
// signals both directions. The descriptor is closed by PeerNamespace, not here.
struct PeerNamespace::Parked {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool stop = false;
  pid_t tid = 0;
  int ns_fd = -1;
  Error err;
  std::thread thread;
};

Result<std::unique_ptr<PeerNamespace>> PeerNamespace::Create() {
  NV_RETURN_IF_ERROR(CheckNotHostNamespace());
  auto parked = std::make_shared<Parked>();
  // The thread gets a raw pointer because a shared one would make Parked own itself through its
  // thread. The destructor's join keeps the pointer valid.
  parked->thread = std::thread([p = parked.get()] {
    Error err;
    int fd = -1;
    if (::unshare(CLONE_NEWNET) != 0) {
      err = Error::Sys(errno, "unshare network namespace");
    } else {
      fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (fd < 0) err = Error::Sys(errno, "open namespace");
    }
    std::unique_lock lock(p->mu);
    p->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    p->ns_fd = fd;
    p->err = err;
    p->ready = true;
    p->cv.notify_all();
    // Stays alive until told to stop, since the thread id names the namespace only while the
    // thread exists. Waiting releases mu, which lets Create read the results.
    p->cv.wait(lock, [p] { return p->stop; });
  });
  // Made before the results are examined, so that each error return below runs the destructor and
  // joins the thread; destroying a joinable std::thread would terminate the process.
  std::unique_ptr<PeerNamespace> ns(new PeerNamespace());
  ns->parked_ = parked;
  {
    std::unique_lock lock(parked->mu);
    parked->cv.wait(lock, [&] { return parked->ready; });
    if (parked->err) return parked->err;  // the destructor releases the thread
    ns->ns_fd_ = parked->ns_fd;
  }
  NV_RETURN_IF_ERROR(ns->Ip({"link", "set", "lo", "up"}));
  return ns;
}

PeerNamespace::~PeerNamespace() {
  if (!parked_) return;
  {
    std::lock_guard lock(parked_->mu);
    parked_->stop = true;
  }
  parked_->cv.notify_all();
  if (parked_->thread.joinable()) parked_->thread.join();
  if (ns_fd_ >= 0) ::close(ns_fd_);
}

std::string PeerNamespace::NetnsId() const { return std::to_string(parked_->tid); }

// Needs no host check, as the descriptor refers to a namespace freshly unshared in Create.
Error PeerNamespace::Ip(const std::vector<std::string>& args) const { return RunIp(args, ns_fd_); }

// Moves just the calling thread; threads started by fn inherit the peer namespace. fn must return
// normally, because the switch back follows it. Sockets made inside keep belonging to the peer
// afterwards.
Error PeerNamespace::Run(const std::function<void()>& fn) const {
  int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) return Error::Sys(errno, "open own namespace");
  if (::setns(ns_fd_, CLONE_NEWNET) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(own);
    return Error::Sys(e, "enter peer namespace");
  }
  fn();
  int rc = ::setns(own, CLONE_NEWNET);
  int e = errno;
  ::close(own);
  if (rc != 0) return Error::Sys(e, "return to own namespace");
  return {};
}

Error AddVeth(const std::string& local, const std::string& local_prefix, const PeerNamespace& peer,
              const std::string& remote, const std::string& remote_prefix) {
  // Creates both ends in one command with the remote end already in the peer, so its name cannot
  // clash with a link here. From then on it can be configured only through peer.Ip. A later
  // failure leaves the pair in place.
  NV_RETURN_IF_ERROR(Ip({"link", "add", local, "type", "veth", "peer", "name", remote, "netns", peer.NetnsId()}));
  if (!local_prefix.empty()) NV_RETURN_IF_ERROR(Ip({"addr", "add", local_prefix, "dev", local}));
  NV_RETURN_IF_ERROR(Ip({"link", "set", local, "up"}));
  if (!remote_prefix.empty()) NV_RETURN_IF_ERROR(peer.Ip({"addr", "add", remote_prefix, "dev", remote}));
  return peer.Ip({"link", "set", remote, "up"});
}

Error SetAlias(const std::string& link, const std::string& alias) {
  return Ip({"link", "set", "dev", link, "alias", alias});
}

// Called inside PeerNamespace::Run, this looks the link up in the peer.
int IndexOf(const std::string& link) { return static_cast<int>(::if_nametoindex(link.c_str())); }

}  // namespace norvale::testing::netns
