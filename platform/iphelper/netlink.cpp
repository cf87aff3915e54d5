// rtnetlink request, dump and listener (see netlink.h).
#include "platform/iphelper/netlink.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace norvale::iphelper {
namespace {

// Sends rtnetlink messages and reads what the kernel answers, in two separate ways. For dumps and
// single requests, OpenRoute gives a fresh socket, Send frames the body, and Receive hands the
// answers with the matching sequence number to the callback on the calling thread; the socket
// closes on return. For notifications, NetlinkListen joins multicast groups and starts a Listener,
// whose thread runs ListenLoop until the destructor wakes it. Listener and thread share one
// ListenState, which owns both descriptors and the callbacks.
constexpr int kDumpAttempts = 10;
constexpr std::size_t kReceiveBuffer = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns a plain descriptor that the caller must close; zero groups joins no multicast group.
Result<int> OpenRoute(std::uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Error::Sys(errno, "open netlink socket");
  int one = 1;
  // Tells the kernel we want strict checking of dump requests; older kernels
  // refuse the option, which is harmless.
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Error::Sys(e, "bind netlink socket");
  }
  return fd;
}

Error Send(int fd, std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::span<const std::uint8_t> body) {
  // The buffer includes the alignment padding, nlmsg_len does not: a 10-byte body takes 28 bytes
  // here but gives a length of 26, which is also what is sent.
  std::vector<std::uint8_t> buf(NLMSG_SPACE(body.size()));
  auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
  h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
  h->nlmsg_type = type;
  h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  h->nlmsg_seq = seq;
  if (!body.empty()) std::memcpy(NLMSG_DATA(h), body.data(), body.size());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n = ::sendto(fd, buf.data(), h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (n < 0) return Error::Sys(errno, "send netlink request");
  return {};
}

enum class Outcome { kDone, kInterrupted };

// NLMSG_OK and NLMSG_NEXT without their mixed-sign comparisons.
bool MessageOk(const nlmsghdr* h, std::size_t left) {
  return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
}
// Relies on MessageOk having checked h. The last message may lack its padding: with 18 bytes left
// and a length of 18 the step is 20, so left becomes 0 instead of wrapping round to a huge value.
const nlmsghdr* NextMessage(const nlmsghdr* h, std::size_t& left) {
  std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
  left = step >= left ? 0 : left - step;
  return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const std::uint8_t*>(h) + step);
}

// Reads answers to `seq` until NLMSG_DONE (dump) or the ack/answer (request).
Result<Outcome> Receive(int fd, std::uint32_t seq, bool dump, const std::function<void(const nlmsghdr*)>& on_message) {
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  bool interrupted = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "receive netlink answer");
    }
    auto len = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); MessageOk(h, len); h = NextMessage(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      // One marked message spoils the whole dump, but reading goes on to NLMSG_DONE so that the
      // socket holds no leftovers when the next attempt starts.
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (h->nlmsg_type == NLMSG_DONE) return interrupted ? Outcome::kInterrupted : Outcome::kDone;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error != 0) return Error::Sys(-e->error, "netlink request");
        return Outcome::kDone;  // ack
      }
      if (!interrupted) on_message(h);
      // A single answer without NLM_F_MULTI ends a request; an ack still queued behind it goes
      // away with the socket.
      if (!dump && !(h->nlmsg_flags & NLM_F_MULTI)) return Outcome::kDone;
    }
  }
}

}  // namespace

Error NetlinkDump(std::uint16_t type, std::span<const std::uint8_t> body, const std::function<void()>& restart,
                  const std::function<void(const nlmsghdr*)>& on_message) {
  auto fd_or = OpenRoute(0);
  if (!fd_or.ok()) return fd_or.error();
  Fd fd(*fd_or);
  for (int attempt = 1; attempt <= kDumpAttempts; ++attempt) {
    restart();
    // Attempts share the socket, so each gets its own number and Receive skips anything that
    // belongs to another one.
    std::uint32_t seq = static_cast<std::uint32_t>(attempt);
    NV_RETURN_IF_ERROR(Send(fd.get(), type, NLM_F_DUMP, seq, body));
    auto out = Receive(fd.get(), seq, true, on_message);
    if (!out.ok()) return out.error();
    if (*out == Outcome::kDone) return {};
  }
  // Rows of the last interrupted attempt may already have reached on_message, so the caller must
  // discard them on this error.
  return Error::Sys(EAGAIN, "netlink dump kept being interrupted");
}

Error NetlinkRequest(std::uint16_t type, std::uint16_t flags, std::span<const std::uint8_t> body,
                     const std::function<void(const nlmsghdr*)>& on_message) {
  auto fd_or = OpenRoute(0);
  if (!fd_or.ok()) return fd_or.error();
  Fd fd(*fd_or);
  NV_RETURN_IF_ERROR(Send(fd.get(), type, flags, 1, body));
  auto out = Receive(fd.get(), 1, false, on_message);
  return out.ok() ? Error() : out.error();
}

namespace {

// Held by both the Listener and its thread, so the descriptors close only when the last of them
// lets go; after a stop from inside a callback, that is the thread.
struct ListenState {
  std::atomic<bool> stopping{false};
  int wake = -1;
  int sock = -1;
  std::function<void(const nlmsghdr*)> on_message;
  std::function<void()> on_overflow;
  ~ListenState() {
    if (wake >= 0) ::close(wake);
    if (sock >= 0) ::close(sock);
  }
};

void ListenLoop(const std::shared_ptr<ListenState>& st) {
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  while (!st->stopping.load()) {
    pollfd fds[2] = {{st->sock, POLLIN, 0}, {st->wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || st->stopping.load()) return;
    // Only poll also watches the wake descriptor, so recv must not block: a stop could not
    // interrupt it.
    ssize_t n = ::recv(st->sock, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == ENOBUFS) {
        if (st->on_overflow) st->on_overflow();
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    auto len = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); MessageOk(h, len); h = NextMessage(h, len)) {
      // A callback may have destroyed the Listener, and the rest of the batch must then not be
      // delivered.
      if (st->stopping.load()) return;
      st->on_message(h);
    }
  }
}

class Listener final : public Registration {
 public:
  Listener(std::shared_ptr<ListenState> st) : st_(std::move(st)) {
    thread_ = std::thread([st = st_] { ListenLoop(st); });
  }
  ~Listener() override {
    // The flag alone would not end a thread that sits in poll without a timeout; the write to wake
    // does that.
    st_->stopping.store(true);
    std::uint64_t one = 1;
    (void)!::write(st_->wake, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // stopped from one of its own callbacks; it ends on return
    } else {
      thread_.join();
    }
  }

 private:
  std::shared_ptr<ListenState> st_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Registration>> NetlinkListen(std::uint32_t groups,
                                                    std::function<void(const nlmsghdr*)> on_message,
                                                    std::function<void()> on_overflow) {
  auto st = std::make_shared<ListenState>();
  st->on_message = std::move(on_message);
  st->on_overflow = std::move(on_overflow);
  auto fd_or = OpenRoute(groups);
  if (!fd_or.ok()) return fd_or.error();
  // From here on ListenState closes the socket, also when eventfd fails below.
  st->sock = *fd_or;
  st->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wake < 0) return Error::Sys(errno, "eventfd");
  return std::unique_ptr<Registration>(std::make_unique<Listener>(std::move(st)));
}

}  // namespace norvale::iphelper
