// connectTunnel against the loopback MASQUE server in each of its modes: what
// succeeds, what fails and with which text, what the server saw, and how
// time-outs and cancellation end an attempt.
#include "orvik/internal/connect_tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "orvik/internal/http3/h3_error.h"
#include "orvik/internal/quic/close_error.h"
#include "orvik/internal/quic/connection.h"
#include "testing/masque/masque_server.h"

namespace norvale::orvik {
namespace {

using testing::MasqueServer;
using testing::TestKey;

constexpr char kUri[] = "https://masque.test";

enum class Identity { kPinned, kOther, kRsa };

class ConnectTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_key_ = testing::MakeEcKey();
    client_cert_ = testing::MakeCertificate(client_key_);  // serial 0, empty names
    pinned_ = testing::MakeEcKey();
    auto server = MasqueServer::Start(testing::MakeCertificate(pinned_, 7, false), pinned_.private_der);
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(*server);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  void TearDown() override {
    if (echo_) echo_->quic->Close(0, "");
    echo_.reset();
    echo_transport_.reset();
    server_.reset();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  void UseIdentity(Identity id) {
    if (id == Identity::kPinned) return;
    TestKey key = id == Identity::kOther ? testing::MakeEcKey() : testing::MakeRsaKey();
    server_->SetIdentity(testing::MakeCertificate(key, 7, false), key.private_der);
  }

  quic::TlsConfig Tls() {
    auto tls = quic::PrepareTlsConfig(client_key_.private_der, pinned_.public_der, {client_cert_}, "masque.test");
    EXPECT_TRUE(tls.ok()) << tls.error().text();
    return *tls;
  }

  std::unique_ptr<quic::Transport> NewTransport(Clock& clock = SystemClock()) {
    auto t = quic::Transport::New(fd_, clock);
    EXPECT_TRUE(t.ok()) << t.error().text();
    return std::move(*t);
  }

  Result<TunnelConnection> Connect(quic::Transport& transport, const Context& ctx = Context::Background()) {
    return connectTunnel(ctx, Tls(), quic::DefaultQuicConfig(30s, 1200), kUri, server_->address(), transport);
  }

  // Connects `echo_`, over `echo_transport_`, to the server in echo mode.
  void ConnectToEcho() {
    server_->SetMode({.echo = true});
    echo_transport_ = NewTransport();
    auto tunnel = Connect(*echo_transport_);
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().text();
    echo_ = std::move(*tunnel);
  }

  TestKey client_key_, pinned_;
  testing::Bytes client_cert_;
  std::unique_ptr<quic::Transport> echo_transport_;
  std::optional<TunnelConnection> echo_;
  std::unique_ptr<MasqueServer> server_;
  int fd_ = -1;
};

TEST_F(ConnectTunnelTest, EachServerModeGivesItsOutcome) {
  struct Case {
    const char* name;
    MasqueServer::Mode mode;
    Identity identity = Identity::kPinned;
    int want_status = 0;            // a success with this status
    const Error* want_is = nullptr;  // else a failure wrapping this
    std::string want_text;           // and with this exact text, when set
    std::string want_substring;      // or containing this
    bool server_sees_close = false;  // the failure closes with "connect-ip dial failed"
  } cases[] = {
      {.name = "200", .mode = {}, .want_status = 200},
      {.name = "202 counts as success", .mode = {.status = 202}, .want_status = 202},
      {.name = "403",
       .mode = {.status = 403},
       .want_text = "failed to dial connect-ip: connect-ip: server responded with 403 Forbidden",
       .server_sees_close = true},
      {.name = "no datagram setting",
       .mode = {.announce_datagrams = false},
       .want_text = "failed to dial connect-ip: connect-ip: server didn't enable HTTP/3 datagram support",
       .server_sees_close = true},
      {.name = "no extended CONNECT setting", .mode = {.announce_extended_connect = false}, .want_status = 200},
      {.name = "other key",
       .mode = {},
       .identity = Identity::kOther,
       .want_is = &quic::ErrEndpointKeyMismatch,
       .want_substring = "remote endpoint has a different public key than what we trust in config.json"},
      {.name = "RSA key", .mode = {}, .identity = Identity::kRsa, .want_is = &quic::ErrUnsupportedAlgorithm},
      {.name = "refused client certificate",
       .mode = {.refuse_client_certificate = true},
       .want_text = kLoginFailedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    server_->SetMode(c.mode);
    UseIdentity(c.identity);
    auto transport = NewTransport();
    auto got = Connect(*transport);
    if (c.want_status) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->response.status, c.want_status);
      EXPECT_EQ(got->quic->alpn(), "h3");
      got->ip->Close();
      got->quic->Close(0, "connect-ip tunnel closed");
      EXPECT_TRUE(server_->WaitRecord([](const auto& r) { return !r.close_reasons.empty(); }));
      EXPECT_NE(server_->record().close_reasons.front().find("connect-ip tunnel closed"), std::string::npos);
    } else {
      ASSERT_FALSE(got.ok());
      if (c.want_is) {
        EXPECT_TRUE(Is(got.error(), *c.want_is)) << got.error().text();
      }
      if (!c.want_text.empty()) {
        EXPECT_EQ(got.error().text(), c.want_text);
      }
      if (!c.want_substring.empty()) {
        EXPECT_NE(got.error().text().find(c.want_substring), std::string::npos) << got.error().text();
      }
      if (c.server_sees_close) {
        EXPECT_TRUE(server_->WaitRecord([](const auto& r) { return !r.close_reasons.empty(); }));
        EXPECT_NE(server_->record().close_reasons.front().find("connect-ip dial failed"), std::string::npos)
            << server_->record().close_reasons.front();
      }
    }
  }
}

TEST_F(ConnectTunnelTest, ServerSeesExactlyOurSettingsAndRequest) {
  auto transport = NewTransport();
  auto got = Connect(*transport);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(server_->WaitRecord([](const auto& r) { return !r.client_settings.empty(); }));
  MasqueServer::Record r = server_->record();
  EXPECT_EQ(r.client_settings.front(),
            (http3::Settings{{.id = 0x33, .value = 1}, {.id = 0x276, .value = 1}}));
  ASSERT_EQ(r.requests.size(), 1u);
  const http3::Request& req = r.requests.front();
  EXPECT_EQ(req.method, "CONNECT");
  EXPECT_EQ(req.protocol, "cf-connect-ip");
  EXPECT_EQ(req.scheme, "https");
  EXPECT_EQ(req.authority, "masque.test");
  EXPECT_EQ(req.path, "/");
  // No user agent, no accept-encoding: only the capsule protocol.
  EXPECT_EQ(req.headers, (http3::HeaderList{{"capsule-protocol", "?1"}}));
  EXPECT_TRUE(r.client_certificate_presented);
}

TEST_F(ConnectTunnelTest, CarriesDatagramsAndCapsulesBothWays) {
  server_->SetMode({.echo = true});
  auto transport = NewTransport();
  auto got = Connect(*transport);
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto& ip = *got->ip;
  testing::Bytes packet(1000, 0x45);
  packet[1] = 7;
  ASSERT_FALSE(ip.SendDatagram(packet));
  std::vector<std::uint8_t> buf(2048);
  auto n = ip.ReceiveDatagram(Context::Background(), buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(testing::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), packet);
  // An empty payload is a datagram of the prefix alone, both ways.
  ASSERT_FALSE(ip.SendDatagram({}));
  n = ip.ReceiveDatagram(Context::Background(), buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 0u);

  testing::Bytes payload = {1, 2, 3, 4};
  ASSERT_FALSE(ip.WriteCapsule(0x01, payload));
  auto capsule = ip.ReadCapsule(Context::Background());
  ASSERT_TRUE(capsule.ok()) << capsule.error().text();
  EXPECT_EQ(capsule->type, 0x01u);
  EXPECT_EQ(capsule->payload, payload);

  // Larger than any path can carry: refused here, not stalled in QUIC.
  EXPECT_TRUE(Is(ip.SendDatagram(testing::Bytes(1500, 0)), quic::ErrDatagramTooLarge));
  EXPECT_LT(ip.MaxDatagramPayload(), 1500u);
}

// A datagram that congestion control admits at once is sent on the caller's
// thread; a burst of them must not wake the transport's thread per datagram.
TEST_F(ConnectTunnelTest, ABurstOfDatagramsWakesTheTransportThreadOnlyAFewTimes) {
  auto transport = NewTransport();
  auto tunnel = Connect(*transport);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().text();
  // Well inside the initial congestion window, and small enough for any path.
  constexpr int kDatagrams = 64;
  const std::uint8_t packet[100] = {0x45};
  std::uint64_t base = server_->datagrams_received();
  std::uint64_t before = transport->Wakeups();
  for (int i = 0; i < kDatagrams; ++i) ASSERT_FALSE(tunnel->ip->SendDatagram(packet)) << i;
  std::uint64_t wakeups = transport->Wakeups() - before;
  EXPECT_LE(wakeups, static_cast<std::uint64_t>(kDatagrams / 4));
  // And every one of them arrives.
  for (int i = 0; i < 2000 && server_->datagrams_received() - base < kDatagrams; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server_->datagrams_received() - base, static_cast<std::uint64_t>(kDatagrams));
  tunnel->quic->Close(0, "");
}

// A reader waiting for datagrams reads the socket itself, so the packets that
// carry its datagrams reach it without a hand-off from the transport's thread.
// Once it stops reading (for a capsule here), the transport's thread takes the
// socket back and the connection goes on.
TEST_F(ConnectTunnelTest, AWaitingReaderReadsThePacketsOfItsDatagramsItself) {
  ASSERT_NO_FATAL_FAILURE(ConnectToEcho());
  auto& transport = echo_transport_;
  auto& ip = *echo_->ip;
  const std::uint8_t packet[100] = {0x45};
  std::vector<std::uint8_t> buf(2048);
  constexpr int kRoundTrips = 200;
  const quic::TransportReads before = transport->Reads();
  for (int i = 0; i < kRoundTrips; ++i) {
    ASSERT_FALSE(ip.SendDatagram(packet)) << i;
    auto n = ip.ReceiveDatagram(Context::Background(), buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    ASSERT_EQ(*n, sizeof packet);
  }
  const quic::TransportReads after = transport->Reads();
  // A reader descheduled for long loses the socket for a while: most, not all.
  EXPECT_GE(after.by_readers - before.by_readers, static_cast<std::uint64_t>(kRoundTrips / 2));

  const testing::Bytes payload = {5, 6};
  ASSERT_FALSE(ip.WriteCapsule(0x01, payload));
  auto capsule = ip.ReadCapsule(Context::Background());
  ASSERT_TRUE(capsule.ok()) << capsule.error().text();
  EXPECT_EQ(capsule->payload, payload);
  EXPECT_GT(transport->Reads().by_thread, after.by_thread);
}

// What the thread leading the receive path sends in answer to datagrams it
// has read and not yet taken waits for the last answer, then they leave in
// one system call (one segmented train), not one call per packet.
TEST_F(ConnectTunnelTest, ALeadersAnswersLeaveTogether) {
  ASSERT_NO_FATAL_FAILURE(ConnectToEcho());
  auto& transport = echo_transport_;
  auto& ip = *echo_->ip;
  const std::uint8_t packet[100] = {0x45};
  std::vector<std::uint8_t> buf(2048);
  auto receive = [&] {
    auto n = ip.ReceiveDatagram(Context::Background(), buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
  };
  constexpr std::uint64_t kBurst = 8;
  bool together = false;
  // The echoes must all be waiting when the reader comes back, and a reader
  // away for long loses the lead meanwhile: a few tries.
  for (int attempt = 0; attempt < 20 && !together; ++attempt) {
    ASSERT_FALSE(ip.SendDatagram(packet));
    receive();  // this thread leads now
    const std::uint64_t base = server_->datagrams_received();
    for (std::uint64_t i = 0; i < kBurst; ++i) ASSERT_FALSE(ip.SendDatagram(packet));
    const auto start = std::chrono::steady_clock::now();
    while (server_->datagrams_received() - base < kBurst &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2)) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // the last echo's way back
    const quic::TransportSends before = transport->Sends();
    for (std::uint64_t i = 0; i < kBurst; ++i) {
      receive();
      ASSERT_FALSE(ip.SendDatagram(packet)) << i;  // the answer
    }
    const quic::TransportSends after = transport->Sends();
    for (std::uint64_t i = 0; i < kBurst; ++i) receive();  // the answers' echoes
    // Acknowledgements sent meanwhile may each take a call of their own.
    together = after.calls - before.calls + (kBurst - 1) <= after.packets - before.packets;
  }
  EXPECT_TRUE(together);
}

// A train of packets (the peer's answers sent together, as above) arrives in
// one read and is cut back into its packets: every datagram in it reaches the
// reader intact.
TEST_F(ConnectTunnelTest, ATrainOfPacketsArrivesInOneReadAndEachDatagramIntact) {
  ASSERT_NO_FATAL_FAILURE(ConnectToEcho());
  auto& transport = echo_transport_;
  auto& ip = *echo_->ip;
  constexpr std::size_t kBurst = 8;
  std::vector<std::uint8_t> buf(2048);
  bool whole = false;
  // The server answers together only what one of its reads took in: a few
  // tries.
  for (int attempt = 0; attempt < 20 && !whole; ++attempt) {
    const quic::TransportReads before = transport->Reads();
    for (std::size_t i = 0; i < kBurst; ++i) {
      testing::Bytes packet(300, static_cast<std::uint8_t>(i));
      packet[0] = 0x45;
      ASSERT_FALSE(ip.SendDatagram(packet)) << i;
    }
    std::set<std::uint8_t> seen;
    for (std::size_t i = 0; i < kBurst; ++i) {
      auto n = ip.ReceiveDatagram(Context::Background(), buf);
      ASSERT_TRUE(n.ok()) << n.error().text();
      ASSERT_EQ(*n, 300u);
      EXPECT_EQ(buf[0], 0x45);
      EXPECT_TRUE(std::all_of(buf.begin() + 1, buf.begin() + 300, [&](std::uint8_t b) { return b == buf[1]; }));
      seen.insert(buf[1]);
    }
    EXPECT_EQ(seen.size(), kBurst);
    const quic::TransportReads after = transport->Reads();
    whole = after.datagrams - before.datagrams < after.packets() - before.packets();
  }
  EXPECT_TRUE(whole);
}

// The end of a receive batch is where sleeping readers are woken; a reader
// woken there answers at once, so the connection must not still be locked by
// the transport's thread. The handler asks another thread to use the
// connection and waits for it: with the lock held that could never finish
// (the bound only turns such a deadlock into a failure).
TEST_F(ConnectTunnelTest, TheEndOfAReceiveBatchComesWithoutTheConnectionLock) {
  struct Handler : quic::ConnectionHandler {
    std::mutex mu;
    int batches = 0;
    int free = 0;
    void OnStreamData(quic::Connection&, std::int64_t, std::span<const std::uint8_t>, bool) override {}
    void OnDatagram(quic::Connection&, std::span<const std::uint8_t>) override {}
    void OnClosed(quic::Connection&, const Error&) override {}
    void OnReceiveBatchEnd(quic::Connection& c) override {
      auto used = std::make_shared<std::promise<void>>();
      std::future<void> done = used->get_future();
      std::thread other([conn = c.shared_from_this(), used] {
        (void)conn->Stats();
        used->set_value();
      });
      bool free_now = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      std::lock_guard lock(mu);
      ++batches;
      free += free_now ? 1 : 0;
      others.push_back(std::move(other));  // joined by the test, once the lock is surely free
    }
    std::vector<std::thread> others;
  };
  auto handler = std::make_shared<Handler>();
  auto transport = NewTransport();
  auto conn = transport->Dial(Context::Background(), server_->address(), Tls(), quic::DefaultQuicConfig(30s, 1200),
                              handler);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // The server's control streams and settings arrive after the handshake.
  ASSERT_TRUE(server_->WaitRecord([](const auto& r) { return r.connections > 0; }));
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(handler->mu);
      if (handler->batches > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*conn)->Close(0, "");
  transport->Close();
  std::lock_guard lock(handler->mu);
  for (std::thread& t : handler->others) t.join();
  EXPECT_GT(handler->batches, 0);
  EXPECT_EQ(handler->free, handler->batches);
}

TEST_F(ConnectTunnelTest, WithoutPathMtuDiscoveryAFullPacketIsRefusedNotStalled) {
  server_->SetMode({.echo = true});
  auto transport = NewTransport();
  quic::QuicConfig config = quic::DefaultQuicConfig(30s, 1200);
  config.path_mtu_discovery = false;
  auto got = connectTunnel(Context::Background(), Tls(), config, kUri, server_->address(), *transport);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The path stays at 1,200-byte UDP payloads, so a 1,200-byte packet cannot fit.
  EXPECT_LT(got->ip->MaxDatagramPayload(), 1200u);
  EXPECT_TRUE(Is(got->ip->SendDatagram(testing::Bytes(1200, 0x45)), quic::ErrDatagramTooLarge));
  testing::Bytes fits(got->ip->MaxDatagramPayload(), 0x45);
  ASSERT_FALSE(got->ip->SendDatagram(fits));
  std::vector<std::uint8_t> buf(2048);
  auto n = got->ip->ReceiveDatagram(Context::Background(), buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, fits.size());
}

TEST_F(ConnectTunnelTest, CloseFromAnotherThreadWakesReaders) {
  auto transport = NewTransport();
  auto got = Connect(*transport);
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto ip = got->ip;
  auto reader = std::async(std::launch::async, [ip] {
    std::vector<std::uint8_t> buf(1500);
    return ip->ReceiveDatagram(Context::Background(), buf).error();
  });
  auto capsules = std::async(std::launch::async, [ip] { return ip->ReadCapsule(Context::Background()).error(); });
  got->quic->Close(0, "connect-ip tunnel closed");
  EXPECT_TRUE(Is(reader.get(), http3::ErrStreamClosed));
  EXPECT_TRUE(Is(capsules.get(), http3::ErrStreamClosed));
  EXPECT_TRUE(Is(ip->SendDatagram(testing::Bytes{1}), http3::ErrStreamClosed));
}

TEST_F(ConnectTunnelTest, PinIsCheckedOnEveryConnection) {
  auto transport = NewTransport();
  auto first = Connect(*transport);
  ASSERT_TRUE(first.ok()) << first.error().text();
  first->quic->Close(0, "connect-ip tunnel closed");
  // Same transport, no resumption: the new key is seen and refused.
  UseIdentity(Identity::kOther);
  auto second = Connect(*transport);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), quic::ErrEndpointKeyMismatch)) << second.error().text();
}

TEST_F(ConnectTunnelTest, MissingEndpointAndBadTemplateFailBeforeDialling) {
  auto transport = NewTransport();
  auto got = connectTunnel(Context::Background(), Tls(), quic::DefaultQuicConfig(30s, 1200), kUri, std::nullopt,
                           *transport);
  EXPECT_EQ(got.error().text(), "missing HTTP/3 UDP endpoint");
  got = connectTunnel(Context::Background(), Tls(), quic::DefaultQuicConfig(30s, 1200), "https://{target}/x",
                      server_->address(), *transport);
  EXPECT_FALSE(got.ok());
  // Test builds refuse destinations off this machine before any packet leaves.
  sockaddr_storage remote{};
  auto* in = reinterpret_cast<sockaddr_in*>(&remote);
  in->sin_family = AF_INET;
  in->sin_port = htons(443);
  inet_pton(AF_INET, "203.0.113.1", &in->sin_addr);
  got = connectTunnel(Context::Background(), Tls(), quic::DefaultQuicConfig(30s, 1200), kUri, remote, *transport);
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(server_->record().connections, 0);
}

TEST(ConnectIpRequestTest, TakesAuthorityAndPathFromTheUri) {
  struct Case {
    const char* name;
    const char* uri;
    const char* authority;  // null: refused
    const char* path;
  } cases[] = {
      {.name = "origin", .uri = "https://masque.test", .authority = "masque.test", .path = "/"},
      {.name = "origin with port", .uri = "https://masque.test:443/", .authority = "masque.test:443", .path = "/"},
      {.name = "path and query", .uri = "https://h.test/a/b?x=1", .authority = "h.test", .path = "/a/b?x=1"},
      {.name = "query only", .uri = "https://h.test?x=1", .authority = "h.test", .path = "/?x=1"},
      {.name = "fragment dropped", .uri = "https://h.test/p#frag", .authority = "h.test", .path = "/p"},
      {.name = "not https", .uri = "http://h.test/"},
      {.name = "template variable", .uri = "https://h.test/{target_host}"},
      {.name = "no host", .uri = "https:///x"},
      {.name = "user info", .uri = "https://u@h.test/"},
  };
  for (const Case& c : cases) {
    auto got = ConnectIpRequest(c.uri);
    if (!c.authority) {
      EXPECT_FALSE(got.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->authority, c.authority) << c.name;
    EXPECT_EQ(got->path, c.path) << c.name;
    EXPECT_EQ(got->method, "CONNECT");
    EXPECT_EQ(got->protocol, "cf-connect-ip");
    EXPECT_EQ(got->scheme, "https");
  }
}

TEST_F(ConnectTunnelTest, StalledHandshakeTimesOutAfterThirtySecondsOfClockTime) {
  server_->SetMode({.stall_handshake = true});
  FakeClock clock;
  auto transport = NewTransport(clock);
  auto result = std::async(std::launch::async, [&] { return Connect(*transport, Context::Background(clock)); });
  ASSERT_TRUE(server_->WaitRecord([](const auto& r) { return r.dropped_packets > 0; }));
  // The dial's own limit and the transport's retransmission timer.
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(29s);
  EXPECT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  clock.Advance(1s);
  auto got = result.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), quic::ErrHandshakeTimeout)) << got.error().text();
  EXPECT_EQ(got.error().text(), "timeout: handshake did not complete in time");
}

TEST_F(ConnectTunnelTest, CancelEndsAnAttemptAtOnce) {
  struct Case {
    const char* name;
    MasqueServer::Mode mode;
    std::function<bool(const MasqueServer::Record&)> started;
  } cases[] = {
      {.name = "mid-handshake", .mode = {.stall_handshake = true}, .started = [](const auto& r) { return r.dropped_packets > 0; }},
      {.name = "mid-CONNECT", .mode = {.hold_response = true}, .started = [](const auto& r) { return !r.requests.empty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    server_->SetMode(c.mode);
    auto transport = NewTransport();
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto result = std::async(std::launch::async, [&, ctx = ctx] { return Connect(*transport, ctx); });
    ASSERT_TRUE(server_->WaitRecord(c.started));
    cancel();
    auto got = result.get();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().text();
  }
}

}  // namespace
}  // namespace norvale::orvik
