// A QUIC transport over one UDP socket (the engine's pre-opened socket, or a
// fixture's): one thread that reads packets, hands them to connections by
// connection id, runs their timers and writes what they have pending. While a
// reader waits for datagrams it reads the packets itself instead (see
// TransportCore); the thread keeps the timers. Dial
// makes client connections; Serve accepts server connections (test fixtures).
// The transport's clock times everything, so a fake clock drives handshake
// limits and retransmissions in tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orvik/internal/quic/connection.h"
#include "orvik/internal/quic/transport_core.h"

namespace norvale::orvik::quic {

extern const Error ErrTransportClosed;  // "quic transport closed"

struct ServerOptions {
  TlsConfig tls;
  QuicConfig quic;
  // Makes the handler of a new connection; null refuses it (the packet is
  // dropped unanswered, as if lost).
  std::function<std::shared_ptr<ConnectionHandler>(Connection&)> accept;
};

struct TransportReads {
  std::uint64_t by_thread = 0;
  std::uint64_t by_readers = 0;
  // The datagrams the socket delivered them in: a train of packets that
  // arrived whole (UDP_GRO) is one.
  std::uint64_t datagrams = 0;

  std::uint64_t packets() const { return by_thread + by_readers; }
};

struct TransportSends {
  std::uint64_t packets = 0;
  std::uint64_t calls = 0;  // system calls that carried them
};

class Transport : private PacketReceiver {
 public:
  // Runs over the UDP socket `udp_fd`, which stays the caller's: the transport
  // works on its own duplicate, so closing either never disturbs the other.
  static Result<std::unique_ptr<Transport>> New(int udp_fd, Clock& clock = SystemClock());
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Dials `remote`; returns once the handshake is confirmed. Fails with the
  // connection's close error, ErrHandshakeTimeout after the configured limit,
  // or the context's error at once when it ends.
  Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const sockaddr_storage& remote, const TlsConfig& tls,
                                           const QuicConfig& quic, std::shared_ptr<ConnectionHandler> handler);
  // Accepts connections from now on.
  void Serve(ServerOptions options);
  // The local address of the socket.
  sockaddr_storage LocalAddress() const;
  // How often the transport's thread has been asked to wake so far: the
  // data path's senders should need it about once per burst, not per packet.
  std::uint64_t Wakeups() const;
  // The packets read so far by the transport's thread and by waiting readers
  // (see ReceiveLead): a reader of a busy tunnel should read most of its own.
  TransportReads Reads() const;
  // The packets sent so far, and the system calls they took: packets sent
  // together (see SendBatch) share one.
  TransportSends Sends() const;
  // Closes every connection (application code 0) and stops the thread.
  void Close();

 private:
  explicit Transport(std::shared_ptr<TransportCore> core);
  void Run();
  // With the drive lock held: reads what the socket holds and hands it to the
  // connections; those it reached stay in `touched_` until the caller is done.
  // `leader` says a waiting reader reads (see TransportCore).
  void ReadPackets(bool leader);
  // Hands one packet to its connection, or accepts a new one.
  void HandlePacket(const sockaddr_storage& from, std::span<const std::uint8_t> pkt);
  // Writes what `c` has pending; returns its next expiry, UINT64_MAX for
  // none, and forgets it once it has closed.
  std::uint64_t ServiceOne(const std::shared_ptr<Connection>& c);
  void ReceiveAsLeader() override;
  void FlushAsLeader() override;
  void Accept(const sockaddr_storage& from, std::span<const std::uint8_t> pkt);
  void Adopt(std::shared_ptr<Connection> c);

  struct RecvBuffers;

  std::shared_ptr<TransportCore> core_;
  // The transport thread's own: the receive batch and the connections it
  // services in one round.
  std::unique_ptr<RecvBuffers> recv_;
  std::vector<std::shared_ptr<Connection>> service_list_;
  // The connections that received packets in the current receive batch, and
  // those a leader has read for since it last flushed; both under the drive
  // lock.
  std::vector<std::shared_ptr<Connection>> batch_conns_;
  std::vector<std::shared_ptr<Connection>> touched_;
  std::mutex mu_;
  std::set<std::shared_ptr<Connection>> conns_;
  std::shared_ptr<ServerOptions> server_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> packets_read_by_thread_{0};
  std::atomic<std::uint64_t> packets_read_by_readers_{0};
  std::atomic<std::uint64_t> datagrams_read_{0};
  std::unique_ptr<Timer> timer_;
  std::uint64_t timer_due_ = UINT64_MAX;
  std::thread thread_;
};

}  // namespace norvale::orvik::quic
