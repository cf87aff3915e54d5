// The process-wide session state, the start and stop paths, the tunnel's
// callbacks turned into state changes, and the counting device.
#include "orvik/libtunnel/tunnel.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "orvik/api/certificate.h"
#include "orvik/config/credentials.h"
#include "orvik/internal/connectip/ip_connection.h"
#include "orvik/internal/connectip/packet_too_big.h"
#include "orvik/internal/quic/tls_config.h"
#include "orvik/internal/tunnel/netstack_adapter.h"
#include "orvik/libtunnel/egress_probe.h"
#include "orvik/libtunnel/socket_handle.h"

namespace norvale::orvik::libtunnel {

namespace {

// One session's record, shared by g_current, the task's closure and the tunnel callbacks. It
// therefore outlives its time as the current session, and late callers can still compare
// themselves with g_current.
struct TunnelState {
  std::shared_ptr<platform::tun::Device> tun_dev;
  std::shared_ptr<SocketHandle> udp_conn;
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::shared_ptr<Event> done = std::make_shared<Event>();
  // Labels log lines; staleness is decided by comparing records, not generations.
  std::int64_t gen = 0;
  // Only the session task touches these two.
  std::shared_ptr<EgressProbeDevice> probe_device;
  std::vector<std::shared_ptr<EgressProbe>> probes;
  // Joined by whoever finds `done` set.
  std::thread task;

  // Destroying a joinable std::thread terminates the process, and a thread cannot join itself,
  // hence the two ways out.
  ~TunnelState() {
    if (!task.joinable()) return;
    // The task's own last reference: it is returning.
    if (task.get_id() == std::this_thread::get_id()) {
      task.detach();
    } else {
      task.join();
    }
  }
};

// The session lock and what it guards.
std::mutex g_mu;
// Stays set after a lost connection, so that a later Stop can still close the socket and join the
// task.
std::shared_ptr<TunnelState> g_current;
std::int64_t g_generation = 0;
// Session tasks that outlived a Stop, joined once they have ended.
std::vector<std::shared_ptr<TunnelState>> g_lingering;

// Atomic so that the polling functions need not take g_mu, which start holds throughout, key
// parsing and certificate generation included.
std::atomic<std::int32_t> g_state{StateDisconnected};
std::atomic<std::int64_t> g_bytes_in{0};
std::atomic<std::int64_t> g_bytes_out{0};

// May be taken while g_mu is held, as start and the probe callback do. Taking g_mu under this one
// would risk a deadlock.
std::mutex g_text_mu;
std::string g_last_error;
std::string g_egress_ip;

// The test seams.
std::mutex g_seam_mu;
MaintainTunnelFunc g_maintain;
// Not owned: a clock set here must outlive the sessions and waits that use it.
Clock* g_clock = nullptr;
SessionSettings g_settings;

void SetText(std::string& field, std::string value) {
  std::lock_guard lock(g_text_mu);
  field = std::move(value);
}

std::string GetText(const std::string& field) {
  std::lock_guard lock(g_text_mu);
  return field;
}

Clock& SessionClock() {
  std::lock_guard lock(g_seam_mu);
  return g_clock ? *g_clock : SystemClock();
}

// Same record, without locking a weak reference: compares control blocks.
bool SameSession(const std::weak_ptr<TunnelState>& a, const std::shared_ptr<TunnelState>& b) {
  // Locking the weak pointer could make this the last reference, whose destructor joins the task,
  // and the callers hold g_mu. The test of b comes first because two empty pointers would
  // otherwise compare as equal.
  return b && !a.owner_before(b) && !b.owner_before(a);
}

// Counts the bytes of the session it belongs to while that session is current.
class CountingTunnelDevice final : public tunnel::TunnelDevice {
 public:
  CountingTunnelDevice(std::shared_ptr<tunnel::TunnelDevice> inner, std::weak_ptr<TunnelState> owner)
      : inner_(std::move(inner)), owner_(std::move(owner)) {}

  // What is read from the device leaves through the tunnel, so reads count as bytes out and writes
  // as bytes in.
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override { return Counted(inner_->ReadPacket(buf)); }
  Result<std::size_t> ReadWaitingPacket(std::span<std::uint8_t> buf) override {
    return Counted(inner_->ReadWaitingPacket(buf));
  }
  Error WritePacket(std::span<const std::uint8_t> packet) override {
    Error err = inner_->WritePacket(packet);
    if (!err) {
      // Under g_mu the check and the addition are one step. A start, which zeroes the counts under
      // the same lock, cannot fall between them and inherit an old session's bytes.
      std::lock_guard lock(g_mu);
      if (SameSession(owner_, g_current)) g_bytes_in.fetch_add(static_cast<std::int64_t>(packet.size()));
    }
    return err;
  }

 private:
  Result<std::size_t> Counted(Result<std::size_t> n) {
    if (n.ok() && *n > 0) {
      std::lock_guard lock(g_mu);
      if (SameSession(owner_, g_current)) g_bytes_out.fetch_add(static_cast<std::int64_t>(*n));
    }
    return n;
  }

  std::shared_ptr<tunnel::TunnelDevice> inner_;
  // Weak because the record owns probe_device, which holds this counter; a shared pointer would
  // close a cycle.
  std::weak_ptr<TunnelState> owner_;
};

Error recordErr(const Error& err) {
  Logf("[libtunnel] error: {}", err);
  // The text is stored before the state, so a poller that sees StateError already finds the
  // reason.
  SetText(g_last_error, err.text());
  g_state.store(StateError);
  return err;
}


// Joins the tasks of earlier sessions that have ended since; none waits.
void ReapLingering() {
  // Holds the records past their removal from the list, so that joining and destroying them
  // happens without g_mu.
  std::vector<std::shared_ptr<TunnelState>> ended;
  {
    std::lock_guard lock(g_mu);
    std::erase_if(g_lingering, [&](const std::shared_ptr<TunnelState>& s) {
      if (!s->done->IsSet()) return false;
      ended.push_back(s);
      return true;
    });
  }
  for (auto& s : ended)
    if (s->task.joinable()) s->task.join();
}

// The session's task has ended or is about to: join it now, or leave it to
// a later call.
void JoinOrLinger(const std::shared_ptr<TunnelState>& s) {
  if (s->done->IsSet()) {
    // Once done is set the task has only its last log line and clean-up left, so this join is
    // short.
    if (s->task.joinable() && s->task.get_id() != std::this_thread::get_id()) s->task.join();
    return;
  }
  std::lock_guard lock(g_mu);
  g_lingering.push_back(s);
}

bool setHandshakeComplete(const std::shared_ptr<TunnelState>& s) {
  std::lock_guard lock(g_mu);
  if (g_current != s) {
    Logf("[libtunnel] setHandshakeComplete: stale (gen {}); skipping", s->gen);
    return false;
  }
  // Moves the state from connecting only. A repeated handshake on a connected session changes
  // nothing, yet still returns true because the session is current.
  std::int32_t connecting = StateConnecting;
  g_state.compare_exchange_strong(connecting, StateConnected);
  return true;
}

void onConnectionLost(const std::shared_ptr<TunnelState>& s, const Error& err) {
  Logf("[libtunnel] connection lost post-handshake (gen {}): {}", s->gen, err);
  {
    std::unique_lock lock(g_mu);
    if (g_current != s) {
      lock.unlock();
      Logf("[libtunnel] onConnectionLost: stale (gen {}); skipping teardown", s->gen);
      return;
    }
    g_state.store(StateDisconnected);
  }
  // The lock is released by now: packet reads and writes take g_mu to count, so a Close that
  // waited for one of them would deadlock under it. The socket is left open for Stop.
  s->cancel();
  if (s->tun_dev) {
    if (Error err = s->tun_dev->Close()) Logf("[libtunnel] onConnectionLost: tunDev.Close: {} (ok if already closed)", err);
  }
}

ProbeSender SenderFor(std::shared_ptr<connectip::IpConnection> ip) {
  return [ip = std::move(ip)](std::span<const std::uint8_t> packet) -> Error {
    if (!ip) return Error::New("no CONNECT-IP connection");
    std::array<std::uint8_t, connectip::kMaxPacketTooBig> icmp;
    Result<std::size_t> n = ip->WritePacket(packet, icmp);
    if (!n.ok()) return n.error();
    // A positive count is the length of the packet-too-big answer placed in icmp, meaning that the
    // query was not sent.
    if (*n > 0) return Error::New("query too big for the tunnel");
    return {};
  };
}

std::shared_ptr<EgressProbe> startEgressProbeIfCurrent(const Context& ctx, ProbeSender sender,
                                                       const std::shared_ptr<TunnelState>& s) {
  // Currency is checked again because a Stop can come in after setHandshakeComplete has released
  // the lock. The lock is still held at probe->Start, so Start must not report an address on the
  // calling thread: the callback takes g_mu too.
  std::lock_guard lock(g_mu);
  if (g_current != s) {
    Logf("[libtunnel] egress probe skipped: session went stale (gen {})", s->gen);
    return nullptr;
  }
  const std::string ipv4 = config::AppConfig().ipv4;
  Result<connectip::IpAddress> ours = ParseIp(ipv4);
  if (!ours.ok()) {
    Logf("[libtunnel] egress probe skipped: bad tunnel IPv4 {:?}: {}", ipv4, ours.error());
    return nullptr;
  }
  auto [port, id] = NewProbeIds();
  // The probe is kept in the record's own list, so a strong reference here would keep both alive
  // for good.
  std::weak_ptr<TunnelState> owner = s;
  auto probe = std::make_shared<EgressProbe>(
      *ours,
      [owner](const std::string& egress) {
        std::lock_guard l(g_mu);
        if (SameSession(owner, g_current)) SetText(g_egress_ip, egress);
      },
      port, id);
  probe->Start(ctx, std::move(sender));
  return probe;
}

void RunSession(const std::shared_ptr<TunnelState>& s, const tunnel::MaintainTunnelConfig& config,
                const MaintainTunnelFunc& maintain) {
  Logf("[libtunnel] session task started (gen {})", s->gen);
  if (maintain) {
    maintain(s->ctx, config);
  } else {
    tunnel::MaintainTunnel(s->ctx, config);
  }
  // The session is over: its probes end with its context.
  s->cancel();
  // The probes were started on this session's context, so cancelling it comes first; otherwise
  // these joins could wait for a probe's own end.
  for (auto& probe : s->probes) probe->Join();
  // Matches the Enter in start. If the handle was closed meanwhile, this is the moment the
  // descriptor is released.
  s->udp_conn->Leave();
  {
    std::lock_guard lock(g_mu);
    if (g_current == s) {
      g_state.store(StateDisconnected);
    } else {
      Logf("[libtunnel] session task exit is stale (gen {}); state write skipped", s->gen);
    }
  }
  // Comes after Leave and the state write, so whoever waits for done finds the socket no longer in
  // use and the state settled.
  s->done->Set();
  Logf("[libtunnel] session task exiting (gen {})", s->gen);
}

struct DeviceSource {
  std::shared_ptr<platform::tun::Device> tun;
  std::shared_ptr<SocketHandle> udp;
  // Tells who closes the device and the socket on an error: StartDevice while false, the guard
  // inside start once true.
  bool called = false;
};

Error start(std::string_view document, DeviceSource& source) {
  std::lock_guard lock(g_mu);
  // This refusal bypasses recordErr, leaving a running session's state and last error untouched. A
  // failed start also blocks the next one, with "tunnel not in disconnected state: 3", until Stop
  // resets the state.
  if (std::int32_t state = g_state.load(); state != StateDisconnected) {
    return Errorf("tunnel not in disconnected state: {}", state);
  }
  g_state.store(StateConnecting);
  g_bytes_in.store(0);
  g_bytes_out.store(0);
  SetText(g_last_error, "");
  SetText(g_egress_ip, "");

  // The document holds the private key: the error names where it failed,
  // never what it read.
  if (Error err = config::LoadConfig(document)) return recordErr(Errorf("parse config: {}", err));
  const config::Config creds = config::AppConfig();
  auto priv = creds.GetEcPrivateKey();
  if (!priv.ok()) return recordErr(Errorf("get priv key: {}", priv.error()));
  auto peer = creds.GetEcEndpointPublicKey();
  if (!peer.ok()) return recordErr(Errorf("get peer pub key: {}", peer.error()));
  auto chain = api::GenerateCert(*priv, priv->PublicKey());
  if (!chain.ok()) return recordErr(Errorf("gen cert: {}", chain.error()));
  SessionSettings settings;
  MaintainTunnelFunc maintain;
  {
    // Copied once, so changing a seam later affects the next session and not this one.
    std::lock_guard l(g_seam_mu);
    settings = g_settings;
    maintain = g_maintain;
  }
  auto priv_der = priv->Sec1Der();
  if (!priv_der.ok()) return recordErr(Errorf("get priv key: {}", priv_der.error()));
  auto peer_der = peer->PkixDer();
  if (!peer_der.ok()) return recordErr(Errorf("get peer pub key: {}", peer_der.error()));
  auto tls = quic::PrepareTlsConfig(*priv_der, *peer_der, std::move(*chain), settings.server_name);
  if (!tls.ok()) return recordErr(Errorf("tls config: {}", tls.error()));
  auto endpoint = config::SelectEndpointFromConfig(settings.port);
  if (!endpoint.ok()) return recordErr(Errorf("select endpoint: {}", endpoint.error()));

  source.called = true;
  // From here on the session owns the device and the socket; a way out that
  // does not start the task closes both.
  struct Guard {
    DeviceSource& src;
    bool armed = true;
    ~Guard() {
      if (!armed) return;
      if (src.tun) (void)src.tun->Close();
      if (src.udp) (void)src.udp->Close();
    }
  } guard{source};

  auto s = std::make_shared<TunnelState>();
  auto [ctx, cancel] = WithCancel(Context::Background(SessionClock()));
  s->ctx = ctx;
  s->cancel = cancel;
  s->gen = ++g_generation;
  s->tun_dev = source.tun;
  s->udp_conn = source.udp;
  // Counted in before the thread exists, so that a Close arriving early shuts the socket down but
  // cannot free the number the task is about to use.
  const int fd = s->udp_conn->Enter();  // left by the session task
  // Set before the task starts, because its callbacks treat a session that is not current as
  // stale.
  g_current = s;

  auto counting = std::make_shared<CountingTunnelDevice>(tunnel::NewNetstackAdapter(s->tun_dev), s);
  // The probe device wraps the counter, so a reply it keeps for a probe is not counted. Queries
  // bypass both, going straight to the connection through SenderFor.
  s->probe_device = std::make_shared<EgressProbeDevice>(counting);

  tunnel::MaintainTunnelConfig config;
  config.tls_config = *tls;
  config.keepalive_period = 30s;
  config.initial_packet_size = 1200;
  config.endpoint = *endpoint;
  config.device = s->probe_device;
  config.mtu = 1200;
  config.reconnect_delay = 1s;
  config.pre_opened_udp_conn = fd;
  config.connect_uri = settings.connect_uri;
  // The callbacks hold their session: a late one must still find it stale.
  config.on_handshake_complete = [self = s](const std::shared_ptr<connectip::IpConnection>& ip) {
    if (!setHandshakeComplete(self)) return;
    auto probe = startEgressProbeIfCurrent(self->ctx, SenderFor(ip), self);
    if (!probe) return;
    // Needs no lock: the handshake callback runs on the session task, which also does the joining
    // in RunSession.
    self->probes.push_back(probe);
    self->probe_device->Attach(std::move(probe));
  };
  config.on_connection_lost = [self = s](const Error& err) { onConnectionLost(self, err); };
  // g_mu is still held, and the task must take it before setting done, so task is assigned before
  // anyone can see done set and try to join.
  s->task = std::thread([s, config = std::move(config), maintain = std::move(maintain)] { RunSession(s, config, maintain); });
  guard.armed = false;
  return {};
}

}  // namespace

Error StartDevice(std::string_view document, std::shared_ptr<platform::tun::Device> tun, int udp_fd) {
  ReapLingering();
  DeviceSource source{.tun = std::move(tun), .udp = std::make_shared<SocketHandle>(udp_fd)};
  Error err = start(document, source);
  // Covers the errors found before start took ownership, such as a busy state or a bad document;
  // later ones were handled by the guard.
  if (err && !source.called) {
    if (source.tun) (void)source.tun->Close();
    (void)source.udp->Close();
  }
  return err;
}

void Stop() {
  ReapLingering();
  std::shared_ptr<TunnelState> s;
  {
    std::lock_guard lock(g_mu);
    // Taking the record out first makes its callbacks stale, so they no longer write the state,
    // and a second concurrent Stop finds nothing to end.
    s = std::move(g_current);
    g_current.reset();
    if (!s) {
      // Without a session this still clears the error state left by a failed start.
      g_state.store(StateDisconnected);
      return;
    }
  }
  Logf("[libtunnel] Stop: canceling context and closing tun device");
  s->cancel();
  if (s->tun_dev) {
    if (Error err = s->tun_dev->Close()) Logf("[libtunnel] Stop: tunDev.Close returned {} (ok if already closed)", err);
  }
  // Waits without g_mu, which the task needs in order to finish.
  if (s->done->WaitFor(SessionClock(), kStopWait)) {
    Logf("[libtunnel] Stop: session task (gen {}) ended cleanly", s->gen);
  } else {
    Logf("[libtunnel] Stop: timed out after {} waiting for session task (gen {}); proceeding anyway",
         FormatDuration(kStopWait), s->gen);
  }
  // After a clean end no user is left and the number is released here. After a timeout the count
  // is still 1: the socket is shut down now, and the task's Leave closes it.
  if (Error err = s->udp_conn->Close()) Logf("[libtunnel] Stop: udpConn.Close returned {} (ok if already closed)", err);
  g_state.store(StateDisconnected);
  JoinOrLinger(s);
}

Error StopAndWait(const Context& ctx) {
  std::shared_ptr<TunnelState> s;
  {
    std::lock_guard lock(g_mu);
    // Copied, not moved out, so that the session is still current if ctx ends first and the call
    // can be repeated.
    s = g_current;
  }
  if (s) {
    s->cancel();
    if (s->tun_dev) (void)s->tun_dev->Close();
    (void)s->udp_conn->Close();
    // Unlike in Stop, the socket was shut down before this wait, which wakes a task blocked on it.
    if (!s->done->Wait(ctx)) return ctx.Err();
  }
  // With done set, its wait ends at once; what remains is clearing g_current, resetting the state
  // and joining the thread.
  Stop();
  return {};
}

std::int32_t StateNow() { return g_state.load(); }
std::string LastError() { return GetText(g_last_error); }
// The totals stay readable after a session ends, until the next start zeroes them.
std::int64_t BytesIn() { return g_bytes_in.load(); }
std::int64_t BytesOut() { return g_bytes_out.load(); }
std::string EgressIP() { return GetText(g_egress_ip); }

void SetMaintainTunnelForTesting(MaintainTunnelFunc fn) {
  std::lock_guard lock(g_seam_mu);
  g_maintain = std::move(fn);
}

void SetClockForTesting(Clock* clock) {
  std::lock_guard lock(g_seam_mu);
  g_clock = clock;
}

void SetSessionSettingsForTesting(const SessionSettings& settings) {
  std::lock_guard lock(g_seam_mu);
  g_settings = settings;
}

}  // namespace norvale::orvik::libtunnel
