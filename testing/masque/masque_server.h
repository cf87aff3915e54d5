// A loopback MASQUE server for tests, on the same QUIC and HTTP/3 code as the
// client: it requires a client certificate, presents the key it is told to,
// announces the settings it is told to (grease included), answers the
// extended CONNECT with the status it is told to (after an interim head if
// asked), and records what clients sent. On a 2xx it reads the
// stream's datagrams on its own thread, counting them and optionally echoing
// them back.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orvik/internal/http3/message.h"
#include "orvik/internal/http3/request_stream.h"
#include "orvik/internal/http3/settings.h"
#include "orvik/internal/quic/transport.h"
#include "testing/masque/test_pki.h"

namespace norvale::testing {

class MasqueServer {
 public:
  struct Mode {
    int status = 200;
    bool announce_datagrams = true;
    bool announce_extended_connect = true;
    // Offer QUIC DATAGRAM frames (a max_datagram_frame_size above 0); off, an
    // announced HTTP/3 datagram setting promises what QUIC cannot carry.
    bool quic_datagrams = true;
    // Add a reserved ("grease") setting to the SETTINGS frame.
    bool grease_settings = false;
    // Send a 103 (Early Hints) head before the final one.
    bool interim_response = false;
    // Drop every packet unanswered.
    bool stall_handshake = false;
    // Finish the handshake, then refuse the client certificate with the TLS
    // access-denied alert (CONNECTION_CLOSE 0x131).
    bool refuse_client_certificate = false;
    // Never answer the extended CONNECT.
    bool hold_response = false;
    // Send each received datagram and capsule back on the same stream.
    bool echo = false;
    // Runs the tunnel's far side on an accepted 2xx stream in place of the
    // datagram reader (see tunnel_responder.h); ends when `ctx` ends.
    std::function<void(const std::shared_ptr<orvik::http3::RequestStream>& stream, const Context& ctx)> tunnel;
  };

  struct Record {
    std::vector<orvik::http3::Settings> client_settings;
    std::vector<orvik::http3::Request> requests;
    std::vector<std::string> close_reasons;
    int connections = 0;
    int dropped_packets = 0;  // while stalled
    bool client_certificate_presented = false;
  };

  // Listens on 127.0.0.1 with an ephemeral port, presenting `cert` and `key`.
  static Result<std::unique_ptr<MasqueServer>> Start(Bytes cert, Bytes key);
  // The same on an IPv4 `address` and `port` (0: ephemeral) of the calling
  // thread's namespace.
  static Result<std::unique_ptr<MasqueServer>> StartOn(const std::string& address, std::uint16_t port, Bytes cert,
                                                       Bytes key);
  ~MasqueServer();

  sockaddr_storage address() const { return address_; }
  // Applies to connections accepted from now on.
  void SetMode(const Mode& mode);
  void SetIdentity(Bytes cert, Bytes key);

  Record record();
  // Waits (at most `limit` of real time) until `ready` holds for the record.
  bool WaitRecord(const std::function<bool(const Record&)>& ready, std::chrono::milliseconds limit = 10s);
  std::uint64_t datagrams_received() const { return datagrams_.load(); }
  // What the server's socket has taken in: packets, and the datagrams that
  // carried them (a train that arrived whole is one).
  orvik::quic::TransportReads reads() const { return transport_->Reads(); }

 private:
  MasqueServer() = default;
  void Serve();

  int fd_ = -1;
  sockaddr_storage address_{};
  std::unique_ptr<orvik::quic::Transport> transport_;
  std::mutex mu_;
  std::condition_variable changed_;
  Mode mode_;
  Bytes cert_, key_;
  Record record_;
  std::atomic<std::uint64_t> datagrams_{0};
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::vector<std::thread> readers_;
};

}  // namespace norvale::testing
