#include "orvik/internal/quic/transport.h"

#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "orvik/internal/quic/close_error.h"
#include "orvik/internal/quic/transport_core.h"
#include "platform/dialguard/dial_guard.h"

namespace norvale::orvik::quic {

const Error ErrTransportClosed = Error::Sentinel("quic transport closed");

namespace {

constexpr std::size_t kBatch = 32;
// Room for the largest UDP datagram: with UDP_GRO one read may carry a whole
// train of packets.
constexpr std::size_t kRecvBuffer = 65536;

std::uint64_t NowOf(Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Steady().time_since_epoch()).count());
}

}  // namespace

// Left uninitialised: the kernel writes what it delivers, and only the pages
// that ever held a packet become resident.
struct Transport::RecvBuffers {
  std::array<std::array<std::uint8_t, kRecvBuffer>, kBatch> bufs;
  std::array<sockaddr_storage, kBatch> addrs;
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs;
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kBatch> control;
  std::array<std::size_t, kBatch> steps;  // see ReadPackets
};

namespace {

// The size of each packet of a train read whole (UDP_GRO), or 0 for a read
// that holds one datagram.
std::size_t GroSegment(const msghdr& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      return segment > 0 ? static_cast<std::size_t>(segment) : 0;
    }
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<Transport>> Transport::New(int udp_fd, Clock& clock) {
  auto core = TransportCore::New(udp_fd, clock);
  if (!core.ok()) return Errorf("quic transport: {}", core.error());
  std::unique_ptr<Transport> t(new Transport(std::move(*core)));
  {
    std::lock_guard lock(t->core_->drive_mu());
    t->core_->SetReceiver(t.get());
  }
  t->thread_ = std::thread([p = t.get()] { p->Run(); });
  return t;
}

Transport::Transport(std::shared_ptr<TransportCore> core) : core_(std::move(core)) {}

Transport::~Transport() { Close(); }

sockaddr_storage Transport::LocalAddress() const { return core_->local(); }

std::uint64_t Transport::Wakeups() const { return core_->wakeups(); }

TransportReads Transport::Reads() const {
  return {.by_thread = packets_read_by_thread_.load(std::memory_order_relaxed),
          .by_readers = packets_read_by_readers_.load(std::memory_order_relaxed),
          .datagrams = datagrams_read_.load(std::memory_order_relaxed)};
}

TransportSends Transport::Sends() const {
  const SendCounters& s = core_->sends();
  return {.packets = s.packets.load(std::memory_order_relaxed), .calls = s.calls.load(std::memory_order_relaxed)};
}

void Transport::Close() {
  std::set<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    conns = conns_;
    server_.reset();
  }
  for (const auto& c : conns) c->Close(0, "");
  stop_.store(true);
  core_->Wake();
  if (thread_.joinable()) thread_.join();
  {
    // A leader still at work finishes first; later ones find no receiver.
    std::lock_guard drive(core_->drive_mu());
    core_->SetReceiver(nullptr);
  }
  core_->StopLeading();
  // Connections noted for a flush that will never come.
  std::vector<std::shared_ptr<Connection>> deferred;
  core_->TakeDeferred(deferred);
  std::lock_guard lock(mu_);
  conns_.clear();
  if (timer_) timer_->Stop();
  timer_.reset();
}

void Transport::Adopt(std::shared_ptr<Connection> c) {
  {
    std::lock_guard lock(mu_);
    conns_.insert(std::move(c));
  }
  core_->Wake();
}

void Transport::Serve(ServerOptions options) {
  std::lock_guard lock(mu_);
  server_ = std::make_shared<ServerOptions>(std::move(options));
}

Result<std::shared_ptr<Connection>> Transport::Dial(const Context& ctx, const sockaddr_storage& remote,
                                                    const TlsConfig& tls, const QuicConfig& quic,
                                                    std::shared_ptr<ConnectionHandler> handler) {
  if (stop_.load()) return ErrTransportClosed;
  if (Error err = ctx.Err()) return err;
  // Every packet of this connection goes to `remote`: one check covers them.
  if (Error err = platform::CheckDestinationAllowed(reinterpret_cast<const sockaddr*>(&remote), SockaddrLen(remote))) {
    return err;
  }
  std::shared_ptr<Connection> c(new Connection(core_, true, core_->clock()));
  c->handler_ = std::move(handler);
  {
    std::lock_guard lock(c->mu_);
    if (Error err = c->InitClient(core_->local(), remote, tls, quic)) {
      c->FinishCloseLocked(err);
      return err;
    }
  }
  Adopt(c);
  auto limit = std::make_shared<Event>();
  auto timer = core_->clock().AfterFunc(quic.handshake_idle_timeout, [limit] { limit->Set(); });
  int which = WaitAny(ctx, {&c->closed(), &c->connected(), limit.get()});
  timer->Stop();
  switch (which) {
    case 0:
      return c->Err();
    case 1:
      return c;
    case 2: {
      std::lock_guard lock(c->mu_);
      c->FinishCloseLocked(Error::WithCauses(ErrHandshakeTimeout.text(), {ErrHandshakeTimeout, ErrConnectionClosed}));
      return c->err_;
    }
    default:
      c->Close(0, "");
      return ctx.Err();
  }
}

void Transport::Accept(const sockaddr_storage& from, std::span<const std::uint8_t> pkt) {
  std::shared_ptr<ServerOptions> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (!server) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
  std::shared_ptr<Connection> c(new Connection(core_, false, core_->clock()));
  {
    std::lock_guard lock(c->mu_);
    if (server->accept) c->handler_ = server->accept(*c);
    if (!c->handler_) return;
    if (Error err = c->InitServer(core_->local(), from, server->tls, server->quic, pkt.data(), pkt.size())) {
      c->FinishCloseLocked(err);
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    conns_.insert(c);
  }
  c->ReadPacket(core_->local(), from, pkt);
  touched_.push_back(std::move(c));
}

void Transport::ReadPackets(bool leader) {
  // Made once: reading allocates nothing per packet.
  if (!recv_) recv_ = std::make_unique_for_overwrite<RecvBuffers>();
  auto& bufs = recv_->bufs;
  auto& addrs = recv_->addrs;
  auto& iov = recv_->iov;
  auto& msgs = recv_->msgs;
  auto& control = recv_->control;
  for (int round = 0; round < 8; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
    }
    int n = recvmmsg(core_->fd(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    // The size of each datagram's packets: the whole datagram, or a train of
    // them cut at the segment size (the last may be shorter); 0 drops a
    // truncated datagram, whose packets' ends are gone. The packets are
    // counted before they are handed over, so that whoever one wakes finds it
    // counted.
    auto& steps = recv_->steps;
    std::uint64_t packets = 0;
    for (int i = 0; i < n; ++i) {
      const std::size_t len = msgs[i].msg_len, segment = GroSegment(msgs[i].msg_hdr);
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        steps[i] = 0;
        continue;
      }
      steps[i] = segment != 0 && segment < len ? segment : len;
      if (steps[i] > 0) packets += (len + steps[i] - 1) / steps[i];
    }
    auto& read = leader ? packets_read_by_readers_ : packets_read_by_thread_;
    read.fetch_add(packets, std::memory_order_relaxed);
    datagrams_read_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
      const std::size_t len = msgs[i].msg_len, step = steps[i];
      if (step == 0) continue;
      for (std::size_t at = 0; at < len; at += step) {
        HandlePacket(addrs[i], std::span<const std::uint8_t>(bufs[i].data() + at, std::min(step, len - at)));
      }
    }
    for (auto& c : batch_conns_) {
      c->EndReceiveBatch();
      if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) touched_.push_back(std::move(c));
    }
    batch_conns_.clear();
    if (static_cast<std::size_t>(n) < kBatch) return;
  }
}

void Transport::HandlePacket(const sockaddr_storage& from, std::span<const std::uint8_t> pkt) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLength) != 0) return;
  std::string_view dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto c = core_->Find(dcid)) {
    c->ReadPacket(core_->local(), from, pkt);
    if (std::find(batch_conns_.begin(), batch_conns_.end(), c) == batch_conns_.end()) {
      batch_conns_.push_back(std::move(c));
    }
  } else if (pkt[0] & 0x80) {
    Accept(from, pkt);
  }
}

std::uint64_t Transport::ServiceOne(const std::shared_ptr<Connection>& c) {
  std::uint64_t e = c->Service();
  if (e == 0) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    return UINT64_MAX;
  }
  return e;
}

void Transport::ReceiveAsLeader() {
  // What the packets ask for (acknowledgements above all) goes when the
  // leader has handed its datagrams over and is about to wait again
  // (FlushAsLeader), so that the answers it sends meanwhile carry it. Should
  // it not come back, the lease hands its connections to the transport's
  // thread well within the peer's acknowledgement delay.
  ReadPackets(true);
}

void Transport::FlushAsLeader() {
  // Servicing a connection sends the answers a leader deferred on it.
  core_->TakeDeferred(touched_);
  for (const auto& c : touched_) core_->WakeBy(ServiceOne(c), c->HasQueuedSends());
  touched_.clear();
}

void Transport::Run() {
  pthread_setname_np(pthread_self(), "quic-transport");
  Clock& clock = core_->clock();
  const bool real_clock = core_->timer_fd() >= 0;
  std::array<epoll_event, 3> events;
  std::uint64_t expiry = UINT64_MAX;
  while (!stop_.load()) {
    int timeout_ms = -1;
    if (!real_clock && expiry != UINT64_MAX) {
      // A fake clock moves only when told: wake when it passes the expiry.
      std::uint64_t now = NowOf(clock);
      if (expiry <= now) {
        timeout_ms = 0;
      } else if (timer_due_ != expiry) {
        if (timer_) timer_->Stop();
        timer_ = clock.AfterFunc(std::chrono::nanoseconds(expiry - now), [core = core_] { core->Wake(); });
        timer_due_ = expiry;
      }
    }
    core_->EndRound(expiry);
    int n = epoll_wait(core_->loop_poll_fd(), events.data(), static_cast<int>(events.size()), timeout_ms);
    if (n < 0 && errno != EINTR) break;
    bool readable = false, fired = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == core_->wake_fd()) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t r = read(fd, &v, sizeof(v));
      } else if (fd == core_->timer_fd()) {
        fired = true;
      } else if (events[i].events & EPOLLHUP) {
        // The socket was shut down under us (its owner closed it): it will
        // never carry a packet again and would only report itself ready.
        epoll_ctl(core_->loop_poll_fd(), EPOLL_CTL_DEL, fd, nullptr);
        core_->StopLeading();
      } else {
        readable = true;
      }
    }
    core_->BeginRound(fired);
    std::lock_guard drive(core_->drive_mu());
    expiry = core_->CheckLeaderLease();
    if (readable) {
      ReadPackets(false);
      touched_.clear();  // every connection is serviced below
    }
    // Kept across rounds so that its storage is reused.
    std::vector<std::shared_ptr<Connection>>& conns = service_list_;
    {
      std::lock_guard lock(mu_);
      conns.assign(conns_.begin(), conns_.end());
    }
    // Every connection is serviced below, which sends what a leader left
    // deferred; answers deferred from here on wait for the next flush.
    core_->TakeDeferred(conns);
    for (const auto& c : conns) expiry = std::min(expiry, ServiceOne(c));
    conns.clear();
  }
}

}  // namespace norvale::orvik::quic
