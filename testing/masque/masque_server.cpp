/*
 * Runs an HTTP/3 server on a UDP socket and records what clients do. StartOn binds the socket,
 * builds the transport on it and calls Serve, which turns the current mode and identity into
 * server options; SetMode and SetIdentity call it again. The callbacks in those options fill
 * record_ under mu_ and wake WaitRecord, and streams answered with a 2xx get threads that the
 * destructor cancels through ctx_ and joins.
 */
#include "testing/masque/masque_server.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "orvik/internal/http3/session.h"

namespace norvale::testing {

namespace {

using orvik::http3::Request;
using orvik::http3::RequestStream;
using orvik::http3::Session;
using orvik::http3::SessionOptions;
using orvik::http3::Settings;

// Accepts any client certificate, as the real service checks enrolment
// elsewhere; refuses after the handshake when told to.
class ClientCheck final : public orvik::quic::PeerVerifier {
 public:
  ClientCheck(bool refuse, std::function<void()> on_presented)
      : refuse_(refuse), on_presented_(std::move(on_presented)) {}
  Error Check(std::span<const orvik::quic::Bytes> chain) override {
    // An empty chain is no error here; RequireVerified turns it into one.
    presented_ = !chain.empty();
    if (presented_) on_presented_();
    return {};
  }
  Error RequireVerified() const override {
    if (refuse_) return Error::New("client certificate not enrolled");
    if (!presented_) return Error::New("no client certificate");
    return {};
  }
  // 49 is 0x31, which QUIC carries in CONNECTION_CLOSE as 0x100 + 0x31 = 0x131.
  std::uint8_t FailureAlert() const override { return 49; }  // access denied

 private:
  bool refuse_;
  bool presented_ = false;
  std::function<void()> on_presented_;
};

}  // namespace

Result<std::unique_ptr<MasqueServer>> MasqueServer::Start(Bytes cert, Bytes key) {
  return StartOn("127.0.0.1", 0, std::move(cert), std::move(key));
}

Result<std::unique_ptr<MasqueServer>> MasqueServer::StartOn(const std::string& address, std::uint16_t port, Bytes cert,
                                                            Bytes key) {
  // An early return below destroys s, and the destructor closes the socket if there is one and
  // skips a transport or cancel function not yet set.
  std::unique_ptr<MasqueServer> s(new MasqueServer());
  s->cert_ = std::move(cert);
  s->key_ = std::move(key);
  s->fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) return Error::Sys(errno, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return Errorf("bad address {:?}", address);
  if (bind(s->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return Error::Sys(errno, "bind");
  socklen_t len = sizeof(s->address_);
  // Reads back the bound address, since with port 0 the kernel picks the port.
  if (getsockname(s->fd_, reinterpret_cast<sockaddr*>(&s->address_), &len) != 0) return Error::Sys(errno, "getsockname");
  auto transport = orvik::quic::Transport::New(s->fd_);
  if (!transport.ok()) return transport.error();
  s->transport_ = std::move(*transport);
  auto [ctx, cancel] = WithCancel(Context::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  s->Serve();
  return s;
}

MasqueServer::~MasqueServer() {
  // Cancelling and closing come first so that blocked readers return. The list is swapped out
  // under mu_ but joined without it, since the callbacks lock mu_ too. The transport goes only
  // after the threads that use its streams, and the socket last.
  if (cancel_) cancel_();
  if (transport_) transport_->Close();
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mu_);
    readers.swap(readers_);
  }
  for (auto& t : readers) t.join();
  transport_.reset();
  if (fd_ >= 0) close(fd_);
}

void MasqueServer::SetMode(const Mode& mode) {
  {
    // The lock ends with this block because Serve takes mu_ again and std::mutex is not recursive.
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  Serve();
}

void MasqueServer::SetIdentity(Bytes cert, Bytes key) {
  {
    std::lock_guard lock(mu_);
    cert_ = std::move(cert);
    key_ = std::move(key);
  }
  Serve();
}

MasqueServer::Record MasqueServer::record() {
  std::lock_guard lock(mu_);
  return record_;
}

bool MasqueServer::WaitRecord(const std::function<bool(const Record&)>& ready, std::chrono::milliseconds limit) {
  // The condition is tested before the first wait, so a record that already fits returns at once.
  // It runs with mu_ held, so ready must not call record().
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return ready(record_); });
}

void MasqueServer::Serve() {
  std::lock_guard lock(mu_);
  // The callbacks below copy this mode, so a connection accepted earlier keeps the mode it started
  // with.
  const Mode mode = mode_;
  orvik::quic::ServerOptions options;
  options.tls.certificate_chain = {cert_};
  options.tls.private_key = key_;
  options.tls.alpn = {"h3"};
  options.tls.require_client_certificate = true;
  options.tls.new_verifier = [this, refuse = mode.refuse_client_certificate] {
    return std::make_unique<ClientCheck>(refuse, [this] {
      std::lock_guard l(mu_);
      record_.client_certificate_presented = true;
      changed_.notify_all();
    });
  };
  options.quic = orvik::quic::DefaultQuicConfig(30s, 1200);
  options.quic.enable_datagrams = mode.quic_datagrams;
  options.accept = [this, mode](orvik::quic::Connection&) -> std::shared_ptr<orvik::quic::ConnectionHandler> {
    std::lock_guard l(mu_);
    // A stalled attempt counts in dropped_packets and not in connections.
    if (mode.stall_handshake) {
      ++record_.dropped_packets;
      changed_.notify_all();
      return nullptr;
    }
    ++record_.connections;
    SessionOptions so;
    if (mode.announce_extended_connect) so.settings.push_back({.id = orvik::http3::kSettingEnableConnectProtocol, .value = 1});
    if (mode.announce_datagrams) so.settings.push_back({.id = orvik::http3::kSettingH3Datagram, .value = 1});
    // The id is 31 * 7 + 33 = 250, one of the reserved ids of the form 0x1f * N + 0x21.
    if (mode.grease_settings) so.settings.push_back({.id = 0x1f * 7 + 0x21, .value = 0x2a});
    so.on_settings = [this](const Settings& s) {
      std::lock_guard l2(mu_);
      record_.client_settings.push_back(s);
      changed_.notify_all();
    };
    so.on_closed = [this](const Error& err) {
      std::lock_guard l2(mu_);
      record_.close_reasons.push_back(err.text());
      changed_.notify_all();
    };
    so.on_request = [this, mode](const std::shared_ptr<RequestStream>& stream, const Request& request) {
      // Held to the end of the callback, as it guards readers_ as well as record_.
      std::lock_guard l2(mu_);
      record_.requests.push_back(request);
      changed_.notify_all();
      if (mode.hold_response) return;
      if (mode.interim_response) {
        (void)stream->SendResponse({.status = 103, .headers = {{"link", "</style.css>; rel=preload"}}});
      }
      (void)stream->SendResponse({.status = mode.status});
      if (mode.status < 200 || mode.status > 299) return;
      if (mode.tunnel) {
        readers_.emplace_back([this, stream, tunnel = mode.tunnel] {
          pthread_setname_np(pthread_self(), "masque-tunnel");
          tunnel(stream, ctx_);
        });
        // The datagram and capsule readers below would compete with the tunnel for the stream's
        // input.
        return;
      }
      readers_.emplace_back([this, stream, echo = mode.echo] {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
          auto n = stream->ReceiveDatagram(ctx_, buf);
          if (!n.ok()) return;
          // Counted before the echo, so the count can run ahead of what the client gets back.
          datagrams_.fetch_add(1);
          if (echo) (void)stream->SendDatagram(std::span(buf.data(), *n));
        }
      });
      // Capsules are read only to be echoed, on a thread of their own, since each loop blocks in
      // its own read.
      if (!mode.echo) return;
      readers_.emplace_back([this, stream] {
        for (;;) {
          auto c = stream->ReadCapsule(ctx_);
          if (!c.ok()) return;
          (void)stream->WriteCapsule(c->type, c->payload);
        }
      });
    };
    return std::make_shared<Session>(std::move(so));
  };
  transport_->Serve(std::move(options));
}

}  // namespace norvale::testing
