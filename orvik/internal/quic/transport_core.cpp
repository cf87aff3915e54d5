#include "orvik/internal/quic/transport_core.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

namespace norvale::orvik::quic {

namespace {

// Adds `target` to the poll set `ep`, its events reported under its own fd.
bool Watch(int ep, int target, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = target;
  return epoll_ctl(ep, EPOLL_CTL_ADD, target, &ev) == 0;
}

}  // namespace

Result<std::shared_ptr<TransportCore>> TransportCore::New(int udp_fd, Clock& clock) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(udp_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return Error::Sys(errno, "getsockname");
  // The socket's duplicate, the two wake-up descriptors, the two poll sets
  // and the timer.
  std::array<int, 6> fds;
  fds.fill(-1);
  auto fail = [&fds](const char* what) {
    int e = errno;
    for (int fd : fds)
      if (fd >= 0) close(fd);
    return Error::Sys(e, what);
  };
  int& fd = fds[0];
  int& wake = fds[1];
  int& lead_wake = fds[2];
  int& lead_ep = fds[3];
  int& loop_ep = fds[4];
  int& timer = fds[5];
  fd = fcntl(udp_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail("dup udp socket");
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail("set udp socket non-blocking");
  // Packets of one train (a peer's segmented send, or what the network
  // coalesced) arrive in one read. A kernel without it delivers them one by
  // one, which reads the same.
  int on = 1;
  (void)setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  if ((wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) return fail("eventfd");
  if ((lead_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) return fail("eventfd");
  if ((lead_ep = epoll_create1(EPOLL_CLOEXEC)) < 0 || (loop_ep = epoll_create1(EPOLL_CLOEXEC)) < 0) {
    return fail("epoll_create1");
  }
  // The leader's registration comes first: of the exclusive waiters the
  // kernel wakes the first that is asleep.
  if (!Watch(lead_ep, fd, EPOLLIN | EPOLLEXCLUSIVE) || !Watch(lead_ep, lead_wake, EPOLLIN) ||
      !Watch(loop_ep, fd, EPOLLIN | EPOLLEXCLUSIVE) || !Watch(loop_ep, wake, EPOLLIN)) {
    return fail("epoll_ctl");
  }
  // A fake clock moves only when told: its own timers wake the thread.
  if (&clock == &SystemClock()) {
    if ((timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) < 0) return fail("timerfd_create");
    if (!Watch(loop_ep, timer, EPOLLIN)) return fail("epoll_ctl");
  }
  return std::shared_ptr<TransportCore>(new TransportCore(fd, wake, lead_wake, lead_ep, loop_ep, timer, clock, local));
}

TransportCore::~TransportCore() {
  for (int fd : {fd_, wake_fd_, lead_wake_fd_, lead_epfd_, loop_epfd_, timer_fd_})
    if (fd >= 0) close(fd);
}

namespace {

// RFC 9002's timer granularity: no timer is armed for sooner than this.
constexpr std::uint64_t kTimerGranularity = 1'000'000;

// The system clock's steady time in ngtcp2's units (a fake clock arms no
// timer descriptor and never leads).
std::uint64_t SteadyNanos() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

void TransportCore::ArmLocked(std::uint64_t at) {
  if (at >= armed_) return;
  itimerspec spec{};
  // The steady clock is CLOCK_MONOTONIC, and ngtcp2 time is its nanoseconds.
  spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // zero disarms
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  armed_ = at;
}

void TransportCore::WakeBy(std::uint64_t expiry, bool precise) {
  if (expiry >= loop_expiry.load(std::memory_order_acquire)) return;
  if (timer_fd_ < 0) {
    Wake();
    return;
  }
  const std::uint64_t floor = SteadyNanos() + kTimerGranularity;
  const std::uint64_t at = precise ? expiry : std::max(expiry, floor);
  std::lock_guard lock(timer_mu_);
  ArmLocked(at);
  if (at < loop_expiry.load(std::memory_order_relaxed)) loop_expiry.store(at, std::memory_order_release);
}

void TransportCore::BeginRound(bool fired) {
  if (timer_fd_ < 0) {
    loop_expiry.store(UINT64_MAX, std::memory_order_release);
    return;
  }
  std::lock_guard lock(timer_mu_);
  if (fired) {
    std::uint64_t n;
    [[maybe_unused]] ssize_t r = read(timer_fd_, &n, sizeof(n));
    armed_ = UINT64_MAX;
  }
  loop_expiry.store(UINT64_MAX, std::memory_order_release);
}

void TransportCore::EndRound(std::uint64_t expiry) {
  if (timer_fd_ < 0) {
    loop_expiry.store(expiry, std::memory_order_release);
    return;
  }
  std::lock_guard lock(timer_mu_);
  ArmLocked(expiry);
  loop_expiry.store(std::min(expiry, armed_), std::memory_order_release);
}

bool TransportCore::TryLead(std::uint64_t* generation) {
  if (timer_fd_ < 0 || lead_stopped_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(lead_mu_);
  if (lead_taken_) return false;
  lead_taken_ = true;
  *generation = ++lead_generation_;
  leader_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  leader_away_since_.store(0, std::memory_order_relaxed);
  epoll_ctl(loop_epfd_, EPOLL_CTL_DEL, fd_, nullptr);
  return true;
}

void TransportCore::Unlead(std::uint64_t generation) {
  {
    std::lock_guard lock(lead_mu_);
    if (!lead_taken_ || generation != lead_generation_) return;
    ReturnSocketLocked();
  }
  // Its round sends what the leader may have deferred.
  Wake();
}

void TransportCore::ReturnSocketLocked() {
  lead_taken_ = false;
  leader_thread_.store(std::thread::id(), std::memory_order_relaxed);
  leader_away_since_.store(0, std::memory_order_relaxed);
  if (!lead_stopped_.load(std::memory_order_acquire)) Watch(loop_epfd_, fd_, EPOLLIN | EPOLLEXCLUSIVE);
}

bool TransportCore::Leads(std::uint64_t generation) {
  std::lock_guard lock(lead_mu_);
  return lead_taken_ && generation == lead_generation_;
}

bool TransportCore::WaitAsLeader(std::uint64_t generation) {
  {
    // Back from its caller, the leader is no longer away, unless the
    // transport's thread has taken the socket back meanwhile.
    std::lock_guard lock(lead_mu_);
    if (!lead_taken_ || generation != lead_generation_) return false;
    leader_away_since_.store(0, std::memory_order_relaxed);
  }
  std::array<epoll_event, 2> events;
  int n = epoll_wait(lead_epfd_, events.data(), static_cast<int>(events.size()), -1);
  bool readable = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == lead_wake_fd_) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t r = read(lead_wake_fd_, &v, sizeof(v));
    } else if (events[i].events & EPOLLHUP) {
      StopLeading();
    } else {
      readable = true;
    }
  }
  return readable;
}

void TransportCore::LeaveAsLeader() {
  const std::uint64_t now = SteadyNanos();
  leader_away_since_.store(now, std::memory_order_release);
  // The transport's thread learns of it once, not at every datagram.
  if (!lease_watched_.exchange(true, std::memory_order_acq_rel)) WakeBy(now + kLeaderLease, true);
}

std::uint64_t TransportCore::CheckLeaderLease() {
  if (timer_fd_ < 0) return UINT64_MAX;
  std::lock_guard lock(lead_mu_);
  const std::uint64_t away = leader_away_since_.load(std::memory_order_acquire);
  if (!lead_taken_ || away == 0) {
    // Waiting or driving: it says when it leaves again.
    lease_watched_.store(false, std::memory_order_release);
    return UINT64_MAX;
  }
  if (SteadyNanos() - away < kLeaderLease) return away + kLeaderLease;
  // Away too long: the socket is the transport's again until the leader
  // comes back for it.
  ReturnSocketLocked();
  lease_watched_.store(false, std::memory_order_release);
  return UINT64_MAX;
}

bool TransportCore::DriveAsLeader() {
  std::lock_guard lock(drive_mu_);
  if (!receiver_) {
    StopLeading();
    return false;
  }
  receiver_->ReceiveAsLeader();
  return true;
}

void TransportCore::FlushAsLeader() {
  std::lock_guard lock(drive_mu_);
  if (receiver_) receiver_->FlushAsLeader();
}

void TransportCore::NudgeLeader() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(lead_wake_fd_, &one, sizeof(one));
}

void TransportCore::StopLeading() {
  if (lead_stopped_.exchange(true)) return;
  {
    std::lock_guard lock(lead_mu_);
    lead_taken_ = false;
    leader_thread_.store(std::thread::id(), std::memory_order_relaxed);
    leader_away_since_.store(0, std::memory_order_relaxed);
  }
  epoll_ctl(lead_epfd_, EPOLL_CTL_DEL, fd_, nullptr);
  NudgeLeader();
}

void TransportCore::Defer(std::shared_ptr<Connection> c) {
  std::lock_guard lock(deferred_mu_);
  // Noted once until taken, however often its batch filled and left meanwhile.
  if (std::find(deferred_.begin(), deferred_.end(), c) == deferred_.end()) deferred_.push_back(std::move(c));
}

void TransportCore::TakeDeferred(std::vector<std::shared_ptr<Connection>>& out) {
  std::lock_guard lock(deferred_mu_);
  for (auto& c : deferred_) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  deferred_.clear();
}

void TransportCore::Wake() {
  wakeups_.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
}

void TransportCore::Send(const sockaddr_storage& to, const std::uint8_t* data, std::size_t len) {
  // A full socket buffer loses the packet; QUIC's recovery resends what matters.
  SendPacket(fd_, to, {data, len}, &sends_);
}

void TransportCore::Register(const std::string& cid, const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu_);
  by_cid_[cid] = c;
}

void TransportCore::Unregister(const std::string& cid) {
  std::lock_guard lock(mu_);
  by_cid_.erase(cid);
}

std::shared_ptr<Connection> TransportCore::Find(std::string_view cid) {
  std::lock_guard lock(mu_);
  auto it = by_cid_.find(cid);
  return it == by_cid_.end() ? nullptr : it->second.lock();
}

}  // namespace norvale::orvik::quic
