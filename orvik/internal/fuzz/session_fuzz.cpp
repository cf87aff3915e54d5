// The client's HTTP/3 session against a scripted server. Over a real loopback
// QUIC connection the server side writes what the input says: streams of any
// type, raw bytes and frames on its control and request streams, capsules,
// datagrams, resets and closes, in any order. The client runs the tunnel's
// path (SETTINGS, the extended CONNECT, the CONNECT-IP layer) and must take
// all of it without a crash, a leak or a hang.
//
// Input: a flags byte (bit 0: start with a valid control stream and SETTINGS;
// bit 1: answer the CONNECT with 200 first; bit 2: leave the datagram setting
// out), then operations of an opcode byte and its operands. Lengths are one
// byte and take at most what is left.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "orvik/internal/connect_tunnel.h"
#include "orvik/internal/connectip/capsules.h"
#include "orvik/internal/connectip/ip_connection.h"
#include "orvik/internal/connectip/ip_packet.h"
#include "orvik/internal/connectip/packet_too_big.h"
#include "orvik/internal/http3/capsule.h"
#include "orvik/internal/http3/datagram.h"
#include "orvik/internal/http3/frame.h"
#include "orvik/internal/http3/h3_error.h"
#include "orvik/internal/http3/qpack.h"
#include "orvik/internal/http3/session.h"
#include "orvik/internal/quic/connection.h"
#include "orvik/internal/quic/quic_config.h"
#include "orvik/internal/quic/transport.h"
#include "testing/masque/test_pki.h"

namespace {

using namespace norvale;
namespace quic = orvik::quic;
namespace http3 = orvik::http3;
namespace connectip = orvik::connectip;
using Bytes = std::vector<std::uint8_t>;

// How long the client may take over what the script sent before the run is
// cut short. Only a bound on a stuck run: nothing is measured.
constexpr auto kSettle = std::chrono::milliseconds(100);

class AnyClient final : public quic::PeerVerifier {
 public:
  Error Check(std::span<const quic::Bytes>) override { return {}; }
  Error RequireVerified() const override { return {}; }
};

// The server side of one connection: it only notes what it needs to pace the
// script.
class ScriptedPeer final : public quic::ConnectionHandler {
 public:
  void OnConnected(quic::Connection& c) override {
    std::lock_guard lock(mu);
    conn = c.weak_from_this();
    cv.notify_all();
  }
  void OnStreamData(quic::Connection&, std::int64_t id, std::span<const std::uint8_t>, bool) override {
    if (id != 0) return;
    std::lock_guard lock(mu);
    request_seen = true;
    cv.notify_all();
  }
  void OnDatagram(quic::Connection&, std::span<const std::uint8_t>) override {}
  void OnClosed(quic::Connection&, const Error&) override {}

  std::mutex mu;
  std::condition_variable cv;
  std::weak_ptr<quic::Connection> conn;  // the connection owns its handler
  bool request_seen = false;
};

struct Env {
  int server_fd = -1, client_fd = -1;
  std::unique_ptr<quic::Transport> server, client;
  sockaddr_storage server_addr{};
  quic::TlsConfig client_tls;
  std::mutex mu;
  std::shared_ptr<ScriptedPeer> peer;  // the latest accepted connection's

  Env() {
    auto server_key = norvale::testing::MakeEcKey();
    auto client_key = norvale::testing::MakeEcKey();
    server_fd = Bind();
    client_fd = Bind();
    socklen_t len = sizeof(server_addr);
    if (getsockname(server_fd, reinterpret_cast<sockaddr*>(&server_addr), &len) != 0) std::abort();
    auto s = quic::Transport::New(server_fd);
    auto c = quic::Transport::New(client_fd);
    if (!s.ok() || !c.ok()) std::abort();
    server = std::move(*s);
    client = std::move(*c);
    quic::ServerOptions options;
    options.tls.certificate_chain = {norvale::testing::MakeCertificate(server_key)};
    options.tls.private_key = server_key.private_der;
    options.tls.alpn = {"h3"};
    options.tls.require_client_certificate = true;
    options.tls.new_verifier = [] { return std::make_unique<AnyClient>(); };
    options.quic = quic::DefaultQuicConfig(std::chrono::seconds(30), 1200);
    options.accept = [this](quic::Connection&) -> std::shared_ptr<quic::ConnectionHandler> {
      auto p = std::make_shared<ScriptedPeer>();
      std::lock_guard lock(mu);
      peer = p;
      return p;
    };
    server->Serve(std::move(options));
    auto tls = quic::PrepareTlsConfig(client_key.private_der, server_key.public_der,
                                      {norvale::testing::MakeCertificate(client_key)}, "masque.test");
    if (!tls.ok()) std::abort();
    client_tls = *tls;
  }

  static int Bind() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    return fd;
  }
};

Env& TheEnv() {
  static Env* env = new Env();  // lives as long as the process
  return *env;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : in_(data, size) {}
  bool empty() const { return at_ == in_.size(); }
  std::uint8_t Byte() { return empty() ? 0 : in_[at_++]; }
  Bytes Take() {
    std::size_t n = std::min<std::size_t>(Byte(), in_.size() - at_);
    Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(at_), in_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

constexpr std::uint64_t kStreamTypes[] = {0x00, 0x01, 0x02, 0x03, 0x21, 0x5f};
constexpr std::uint64_t kFrameTypes[] = {http3::kFrameData,     http3::kFrameHeaders,     http3::kFrameCancelPush,
                                         http3::kFrameSettings, http3::kFramePushPromise, http3::kFrameGoaway,
                                         http3::kFrameMaxPushId, 0x21,                    0x02};
constexpr std::uint64_t kCapsuleTypes[] = {http3::kCapsuleDatagram, connectip::kCapsuleAddressAssign,
                                           connectip::kCapsuleAddressRequest, connectip::kCapsuleRouteAdvertisement,
                                           0x2a, 0x40};
constexpr int kStatuses[] = {103, 200, 202, 404};

template <typename T, std::size_t N>
T Pick(const T (&options)[N], std::uint8_t b) {
  return options[b % N];
}

Bytes ResponseFrame(int status) {
  http3::QpackEncoder encoder;
  auto block = encoder.Encode(0, http3::ResponseFields({.status = status}));
  if (!block.ok()) std::abort();
  Bytes frame;
  http3::AppendFrame(frame, http3::kFrameHeaders, *block);
  return frame;
}

Bytes CapsuleFrame(std::uint64_t type, std::span<const std::uint8_t> payload) {
  Bytes capsule, frame;
  http3::AppendCapsule(capsule, type, payload);
  http3::AppendFrame(frame, http3::kFrameData, capsule);
  return frame;
}

void RunScript(Input& in, quic::Connection& conn) {
  const std::uint8_t flags = in.Byte();
  std::int64_t control = -1;
  auto open_control = [&] {
    auto id = conn.OpenUniStream();
    if (!id.ok()) return;
    control = *id;
    Bytes out;
    http3::AppendVarint(out, 0x00);
    http3::Settings settings = {{.id = http3::kSettingEnableConnectProtocol, .value = 1}};
    if (!(flags & 4)) settings.push_back({.id = http3::kSettingH3Datagram, .value = 1});
    http3::AppendFrame(out, http3::kFrameSettings, http3::EncodeSettings(settings));
    (void)conn.WriteStream(control, out, false);
  };
  if (flags & 1) open_control();
  if (flags & 2) (void)conn.WriteStream(0, ResponseFrame(200), false);
  while (!in.empty()) {
    switch (in.Byte() % 10) {
      case 0: {  // a unidirectional stream of some type
        std::uint64_t type = Pick(kStreamTypes, in.Byte());
        bool fin = in.Byte() & 1;
        Bytes body = in.Take();
        auto id = conn.OpenUniStream();
        if (!id.ok()) break;
        Bytes out;
        http3::AppendVarint(out, type);
        out.insert(out.end(), body.begin(), body.end());
        if (type == 0x00 && control < 0) control = *id;
        (void)conn.WriteStream(*id, out, fin);
        break;
      }
      case 1:  // raw bytes on the control stream
        if (control < 0) open_control();
        if (control >= 0) (void)conn.WriteStream(control, in.Take(), false);
        break;
      case 2:  // raw bytes on the request stream
        (void)conn.WriteStream(0, in.Take(), false);
        break;
      case 3:    // a frame on the control stream
      case 4: {  // a frame on the request stream
        bool on_control = (in.Byte() & 1) == 0;
        std::uint64_t type = Pick(kFrameTypes, in.Byte());
        Bytes frame;
        http3::AppendFrame(frame, type, in.Take());
        if (on_control && control < 0) open_control();
        (void)conn.WriteStream(on_control ? control : 0, frame, false);
        break;
      }
      case 5: {  // a capsule in a DATA frame
        std::uint64_t type = Pick(kCapsuleTypes, in.Byte());
        (void)conn.WriteStream(0, CapsuleFrame(type, in.Take()), false);
        break;
      }
      case 6: {  // a datagram: a stream and context prefix, or raw bytes
        std::uint8_t how = in.Byte();
        Bytes body = in.Take();
        std::uint8_t prefix[http3::kMaxDatagramPrefix];
        std::size_t n = (how & 1) ? http3::WriteDatagramPrefix(prefix, (how >> 1) & 0x0c, how >> 4) : 0;
        std::span<const std::uint8_t> parts[] = {{prefix, n}, body};
        (void)conn.SendDatagram(parts);
        break;
      }
      case 7: {  // a stream ended or reset
        std::uint8_t how = in.Byte();
        if ((how & 3) == 0) conn.ShutdownStream(0, http3::kH3RequestCancelled);
        if ((how & 3) == 1) (void)conn.WriteStream(0, {}, true);
        if ((how & 3) == 2 && control >= 0) (void)conn.WriteStream(control, {}, true);
        if ((how & 3) == 3 && control >= 0) conn.ShutdownStream(control, http3::kH3NoError);
        break;
      }
      case 8:  // a response head
        (void)conn.WriteStream(0, ResponseFrame(Pick(kStatuses, in.Byte())), false);
        break;
      case 9:  // the connection closed
        conn.Close(http3::kH3NoError + in.Byte() % 0x10, "scripted close");
        return;
    }
  }
  // Last on the request stream: an address, which tells the client's side
  // that it has read everything before it there.
  connectip::AssignedAddress a{.request_id = 0, .prefix = {.address = connectip::IpAddress::V4(172, 16, 0, 2),
                                                           .length = 32}};
  Bytes payload;
  connectip::AppendAddressAssign(payload, std::span(&a, 1));
  (void)conn.WriteStream(0, CapsuleFrame(connectip::kCapsuleAddressAssign, payload), false);
}

// The client's side: the tunnel's path as far as the script lets it go.
void RunClient(const Context& ctx, const std::shared_ptr<http3::Session>& h3) {
  if (!h3->WaitPeerSettings(ctx).ok()) return;
  auto request = orvik::ConnectIpRequest("https://masque.test");
  if (!request.ok()) std::abort();
  http3::Response response;
  auto stream = h3->RoundTrip(ctx, *request, &response);
  if (!stream.ok()) return;
  auto ip = std::make_shared<connectip::IpConnection>(*stream);
  (void)ip->WaitAssigned(ctx);
  Bytes packet(28, 0);
  packet[0] = 0x45, packet[3] = 28, packet[8] = 64, packet[9] = 17;
  packet[12] = 172, packet[13] = 16, packet[15] = 2, packet[16] = 192, packet[19] = 1;
  std::uint16_t sum = connectip::ChecksumFinish(connectip::ChecksumAdd(0, {packet.data(), 20}));
  packet[10] = static_cast<std::uint8_t>(sum >> 8), packet[11] = static_cast<std::uint8_t>(sum);
  std::vector<std::uint8_t> icmp(connectip::kMaxPacketTooBig);
  auto n = ip->WritePacket(packet, icmp);
  // Only a real, positive limit is ever stated.
  if (n.ok() && *n > 0 && ((icmp[26] << 8) | icmp[27]) == 0) std::abort();
  ip->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Env& env = TheEnv();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto h3 = std::make_shared<http3::Session>(http3::SessionOptions{
      .settings = orvik::ClientSettings(),
      .on_closed = [cancel = cancel](const Error&) { cancel(); },
      .capsule_types = {connectip::kCapsuleAddressAssign, connectip::kCapsuleAddressRequest,
                        connectip::kCapsuleRouteAdvertisement}});
  auto conn = env.client->Dial(ctx, env.server_addr, env.client_tls,
                               quic::DefaultQuicConfig(std::chrono::seconds(30), 1200), h3);
  if (!conn.ok()) return 0;
  std::shared_ptr<ScriptedPeer> peer;
  {
    std::lock_guard lock(env.mu);
    peer = std::move(env.peer);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool client_done = false;
  std::thread client([&, ctx = ctx] {
    RunClient(ctx, h3);
    std::lock_guard lock(mu);
    client_done = true;
    cv.notify_all();
  });
  std::shared_ptr<quic::Connection> server_conn;
  if (peer) {
    std::unique_lock lock(peer->mu);
    peer->cv.wait_for(lock, kSettle, [&] { return !peer->conn.expired(); });
    server_conn = peer->conn.lock();
    // The request goes out once SETTINGS arrive; a script that sends none
    // runs without it.
    peer->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return peer->request_seen; });
  }
  if (server_conn) {
    Input in(data, size);
    RunScript(in, *server_conn);
  }
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kSettle, [&] { return client_done; });
  }
  cancel();
  client.join();
  h3->Close(http3::kH3NoError, "");
  (*conn)->closed().WaitFor(SystemClock(), kSettle);
  if (server_conn) server_conn->Close(0, "");
  return 0;
}
