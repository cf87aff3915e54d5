// One QUIC connection on ngtcp2 with the GnuTLS helper, client or server side.
// Its packets move on the owning Transport's thread, except that a datagram
// which congestion control and pacing admit at once is encrypted and sent on
// the sender's own thread, and that a reader waiting for datagrams may read
// and handle arriving packets on its own thread (ReceiveLead). Every ngtcp2
// call is made under the connection's lock, so any thread may write streams,
// send datagrams or close it. Events go to a ConnectionHandler on whichever
// of those threads receives, one at a time, with the lock held (but for
// OnReceiveBatchEnd): a handler may call back into the connection but must
// never block.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "orvik/internal/quic/datagram_ring.h"
#include "orvik/internal/quic/quic_config.h"
#include "orvik/internal/quic/send_batch.h"
#include "orvik/internal/quic/spinning_mutex.h"
#include "orvik/internal/quic/tls_config.h"

struct ngtcp2_conn;

namespace norvale::orvik::quic {

class TransportCore;
class Connection;

// "datagram too large": the payload does not fit the path or the peer's limit.
extern const Error ErrDatagramTooLarge;
// The peer did not offer DATAGRAM frames.
extern const Error ErrDatagramsUnsupported;
// The send queue is full; the datagram was not sent.
extern const Error ErrDatagramQueueFull;

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // Once the handshake is confirmed (client) or complete (server).
  virtual void OnConnected(Connection&) {}
  // Bytes of a stream, in order. An error closes the connection; the handler
  // gives the code and reason with Connection::Close first.
  virtual void OnStreamData(Connection& c, std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) = 0;
  virtual void OnStreamReset(Connection&, std::int64_t /*stream_id*/, std::uint64_t /*app_code*/) {}
  virtual void OnDatagram(Connection& c, std::span<const std::uint8_t> data) = 0;
  // After the transport has handed over every packet of one receive batch
  // that reached this connection: a handler that let readers sleep while
  // datagrams arrived wakes them now, once per batch instead of per datagram.
  // Unlike the other events it comes without the connection's lock, so that
  // a reader it wakes finds the connection free to send its answer.
  virtual void OnReceiveBatchEnd(Connection&) {}
  // Once, when the connection has ended for any reason.
  virtual void OnClosed(Connection& c, const Error& err) = 0;
};

// What ngtcp2 has allocated through our allocator hooks since the process
// started, over all connections.
struct Ngtcp2AllocStats {
  std::uint64_t allocations = 0;  // malloc, calloc and realloc to a new block
  std::uint64_t frees = 0;
};
Ngtcp2AllocStats Ngtcp2Allocations();

// Lets a thread that waits for what a connection receives (a reader of its
// datagrams) read the transport's socket itself while it waits, so that a
// packet for it needs no hand-off from the transport's thread. One thread at a
// time leads a transport; others wait the usual way. Whoever the leader's wait
// concerns must call Connection::NudgeReceiveLeader when it ends another way.
class ReceiveLead {
 public:
  explicit ReceiveLead(Connection& c);
  ~ReceiveLead();
  ReceiveLead(const ReceiveLead&) = delete;
  ReceiveLead& operator=(const ReceiveLead&) = delete;

  // Takes the lead, or finds it still held; false when another thread has it
  // or it cannot be had (the socket is gone, or a fake clock runs).
  bool Take();
  // Sends what the packets read so far asked for, then sleeps until packets
  // arrive (true), a nudge or the loss of the lead (false).
  bool Wait();
  // Reads and handles what has arrived; false once the transport has stopped
  // (the lead is then given up).
  bool Drive();
  // Back to the caller with what it waited for, keeping the lead for the
  // next wait (for a short while: see TransportCore).
  void Leave();

 private:
  std::shared_ptr<TransportCore> core_;
  bool held_ = false;
  std::uint64_t generation_ = 0;
};

struct ConnectionStats {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_dropped = 0;  // queue full
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_lost = 0;  // declared lost by the sender's recovery
  std::size_t path_max_udp_payload = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_client() const { return client_; }

  Result<std::int64_t> OpenBidiStream();
  Result<std::int64_t> OpenUniStream();
  // Queues bytes (and optionally the end) of a stream; they are sent from the
  // transport's thread, in order, as flow control allows.
  Error WriteStream(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
  // Abandons both directions of a stream with `app_code`.
  void ShutdownStream(std::int64_t stream_id, std::uint64_t app_code);
  // Stops reading a stream (STOP_SENDING with `app_code`).
  void StopReading(std::int64_t stream_id, std::uint64_t app_code);

  // Sends one DATAGRAM frame made of `parts`, at once when congestion control
  // allows, else after queuing (a full queue drops it: ErrDatagramQueueFull).
  // A packet sent at once is encrypted under the connection's lock and leaves
  // after it is released.
  // `more` says the caller will send again at once (it has the next datagram
  // in hand, or answers datagrams it has received and not yet taken): the
  // packet then waits for the others, and they leave together (in one
  // segmented train) when the caller sends one without `more` or, leading the
  // receive path, waits again.
  Error SendDatagram(std::span<const std::span<const std::uint8_t>> parts, bool more = false);
  // Largest datagram payload that fits now: the path maximum found so far
  // (it grows with path-MTU discovery) and the peer's frame limit. 0 before
  // the handshake or without peer support.
  std::size_t MaxDatagramPayload();
  // True once the handshake has told us the peer takes DATAGRAM frames
  // (a max_datagram_frame_size above 0).
  bool PeerAcceptsDatagrams();
  // Waits until the datagram queue has room; false when the context ended or
  // the connection closed.
  bool WaitDatagramRoom(const Context& ctx);

  // Closes with an application error code and reason (CONNECTION_CLOSE 0x1d).
  // Safe from any thread, also from inside a handler; later calls do nothing.
  void Close(std::uint64_t app_code, std::string_view reason);

  // Why the connection ended; empty while it is open.
  Error Err();
  // Set once the connection has ended.
  Event& closed() { return closed_event_; }
  // Set once the handshake is confirmed (client) or complete (server).
  Event& connected() { return connected_event_; }

  std::string alpn();
  ConnectionStats Stats();

  // Wakes the thread that leads its transport's receive path (ReceiveLead)
  // out of its wait: what it waits for has come another way.
  void NudgeReceiveLeader();
  // Whether the calling thread leads its transport's receive path.
  bool OnReceiveLeaderThread() const;

 private:
  friend class Transport;
  friend class ReceiveLead;
  friend struct ConnectionCallbacks;
  struct SendStream {
    std::deque<Bytes> chunks;
    std::uint64_t base = 0;    // stream offset of chunks.front()[0]
    std::uint64_t queued = 0;  // stream offset of the end of queued data
    std::uint64_t sent = 0;    // stream offset up to which ngtcp2 has taken data
    bool fin = false;
    bool fin_sent = false;
  };

  Connection(std::shared_ptr<TransportCore> core, bool client, Clock& clock);
  Error InitTls(const TlsConfig& tls);
  Error InitClient(const sockaddr_storage& local, const sockaddr_storage& remote, const TlsConfig& tls,
                   const QuicConfig& quic);
  Error InitServer(const sockaddr_storage& local, const sockaddr_storage& remote, const TlsConfig& tls,
                   const QuicConfig& quic, const std::uint8_t* pkt, std::size_t len);

  std::uint64_t Now() const;
  // On the transport's thread.
  void ReadPacket(const sockaddr_storage& local, const sockaddr_storage& remote, std::span<const std::uint8_t> pkt);
  // Once the packets of one receive batch have been read.
  void EndReceiveBatch();
  // Handles timers and writes what is pending; returns the next expiry
  // (UINT64_MAX for none) or 0 once closed.
  std::uint64_t Service();
  // True while packets wait for pacing or congestion control: their send
  // time is a deadline to keep exactly.
  bool HasQueuedSends();
  // While it lives, with the drive lock and the connection's lock held,
  // packets gather in the transport's send batch; it sends them when it ends.
  class BatchScope {
   public:
    explicit BatchScope(Connection& c) : c_(c) { c_.batching_ = true; }
    ~BatchScope();
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

   private:
    Connection& c_;
  };

  void WritePendingLocked();
  // Writes queued datagrams while congestion control lets them go; false
  // when it stopped them. `defer` as for SendPacketLocked.
  bool WriteQueuedDatagramsLocked(std::uint64_t ts, bool defer = false);
  // Sends one packet, into the current batch while there is one. `defer`
  // lets it wait in the connection's own batch until its sender sends one
  // without it (or, leading the receive path, is done with what it has read);
  // a packet sent without it takes whatever waits along.
  void SendPacketLocked(const std::uint8_t* data, std::size_t len, bool defer = false);
  // Ends the connection: writes CONNECTION_CLOSE when `send_close`, records
  // `err`, tells the handler.
  void FailLocked(const Error& err, bool send_close, bool app, std::uint64_t code, std::string_view reason);
  void FinishCloseLocked(const Error& err);
  void OnHandshakeDoneLocked();
  // True when nothing is in flight: the next packet arms the loss-detection
  // timer afresh, which the transport's thread must learn of. Later packets
  // of the burst only move that timer later, and the pacing deadline after
  // a datagram sent at once concerns only queued datagrams (queuing wakes
  // the thread), so the sender's own thread needs no wake-up for them.
  bool StartsBurstLocked();
  // Has the transport's thread run the loss-detection timer a burst armed.
  void ArmLossTimerLocked();
  std::size_t MaxDatagramPayloadLocked();
  // SendDatagram with the lock held, which it releases to send a packet that
  // leaves at once. `defer` as for SendPacketLocked.
  Error SendDatagramLocked(std::unique_lock<SpinningRecursiveMutex>& lock,
                           std::span<const std::span<const std::uint8_t>> parts, bool defer);
  // Sends the packets held back by `defer`.
  void FlushDeferredLocked();
  // Whether a packet written now leaves at once: not into a round's batch,
  // not held back by `defer` or behind answers a leader deferred.
  bool SendsAtOnceLocked(bool defer) const;

  std::shared_ptr<TransportCore> core_;
  const bool client_;
  Clock& clock_;

  SpinningRecursiveMutex mu_;
  // Held from before a packet's send to after it, so that packets sent with
  // mu_ released still leave in the order they were written. Taken with mu_
  // held, never the other way round.
  SpinningMutex send_mu_;
  ngtcp2_conn* conn_ = nullptr;
  void* session_ = nullptr;  // gnutls_session_t
  void* cred_ = nullptr;     // gnutls_certificate_credentials_t
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  std::unique_ptr<PeerVerifier> verifier_;
  Error verify_error_;
  std::vector<Bytes> alpn_wire_;
  sockaddr_storage local_{};
  sockaddr_storage remote_{};
  std::vector<std::string> cids_;  // our connection ids, registered with the transport
  std::shared_ptr<ConnectionHandler> handler_;
  QuicConfig quic_;

  std::map<std::int64_t, SendStream> send_;
  DatagramRing dgram_queue_;
  std::condition_variable_any dgram_room_;
  std::uint64_t next_dgram_id_ = 1;
  ConnectionStats stats_;

  int callback_depth_ = 0;
  bool batching_ = false;  // see BatchScope
  // Packets held back by `defer`, waiting for their sender's flush (made at
  // the first).
  std::unique_ptr<SendBatch> deferred_;
  // The receive leader has been asked to flush deferred_.
  bool leader_flushes_ = false;
  bool handshake_done_ = false;
  bool closed_ = false;
  Error err_;
  // A close asked for from inside a callback, written once it returns.
  bool pending_close_ = false;
  bool pending_close_app_ = true;
  std::uint64_t pending_close_code_ = 0;
  std::string pending_close_reason_;
  Error pending_close_err_;

  Event closed_event_;
  Event connected_event_;
};

}  // namespace norvale::orvik::quic
