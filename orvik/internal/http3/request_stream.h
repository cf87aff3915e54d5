// One HTTP/3 request stream that stays open after its head: the extended
// CONNECT stream of a MASQUE session. It carries HTTP datagrams (context 0)
// and capsules in both directions. Any thread may send, receive or close; a
// close wakes every blocked reader, and all errors after the stream or its
// connection ended wrap ErrStreamClosed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orvik/internal/http3/capsule.h"
#include "orvik/internal/http3/frame.h"
#include "orvik/internal/http3/message.h"
#include "orvik/internal/quic/datagram_ring.h"

namespace norvale::orvik::quic {
class Connection;
class ReceiveLead;
}

namespace norvale::orvik::http3 {

class Session;

// "stream closed": the stream or its connection has ended.
extern const Error ErrStreamClosed;

// Bounds of what a stream holds for a slow reader.
inline constexpr std::size_t kMaxQueuedDatagrams = 1024;
inline constexpr std::size_t kMaxQueuedCapsuleBytes = 256 * 1024;
// Datagrams a stream holds storage for from the start.
inline constexpr std::size_t kPreparedDatagrams = 32;

class RequestStream : public std::enable_shared_from_this<RequestStream> {
 public:
  // Capsules of types `capsule_types` does not list are skipped unread (an
  // empty list reads all); DATAGRAM capsules are always read.
  RequestStream(std::shared_ptr<quic::Connection> conn, std::weak_ptr<Session> session, std::int64_t id, bool client,
                std::vector<std::uint64_t> capsule_types = {});

  std::int64_t id() const { return id_; }
  const std::shared_ptr<quic::Connection>& connection() const { return conn_; }
  std::shared_ptr<Session> session() const { return session_.lock(); }

  // Sends one HTTP datagram with context id 0. `more` says another follows
  // at once (see quic::Connection::SendDatagram).
  Error SendDatagram(std::span<const std::uint8_t> payload, bool more = false);
  // Largest payload SendDatagram takes now (grows with path-MTU discovery).
  std::size_t MaxDatagramPayload() const;
  // Waits for the next datagram and copies it into `buf`; a longer one is cut
  // to `buf`'s size. Returns its length.
  Result<std::size_t> ReceiveDatagram(const Context& ctx, std::span<std::uint8_t> buf);
  // The same without a context: only the end of the stream (Close from any
  // thread, or the peer) wakes it. `whole`, when given, receives the
  // datagram's length before any cut. Allocates nothing.
  Result<std::size_t> ReceiveDatagram(std::span<std::uint8_t> buf, std::size_t* whole = nullptr);

  Error WriteCapsule(std::uint64_t type, std::span<const std::uint8_t> payload);
  Result<Capsule> ReadCapsule(const Context& ctx);

  // Server side: sends a response head. A final status other than 2xx also
  // ends the stream; an interim (1xx) one may be followed by more.
  Error SendResponse(const Response& response);

  // Ends our side of the stream and stops reading it. Safe from any thread,
  // any number of times.
  void Close();
  // Abandons the stream both ways with an HTTP/3 code (RESET_STREAM and
  // STOP_SENDING): a stream error, such as a malformed message. `why` becomes
  // the stream's error. Safe from any thread; a closed stream stays as it is.
  void Abort(std::uint64_t code, const Error& why);
  // Why the stream ended; empty while it is open.
  Error Err();

  // Called by the session on the receiving thread.
  Error OnData(std::span<const std::uint8_t> data, bool fin);
  void OnDatagram(std::span<const std::uint8_t> payload);
  // The same without waking a reader: true when one waits, and
  // WakeDatagramReaders must follow once the receive batch is done.
  bool QueueDatagram(std::span<const std::uint8_t> payload);
  void WakeDatagramReaders();
  void OnEnded(const Error& err);
  // Waits for the final response head (client side).
  Result<Response> WaitResponse(const Context& ctx);
  // The request head (server side), once received.
  std::optional<Request> request();
  // The request head the first time it is asked for after it arrived.
  std::optional<Request> TakeNewRequest();

 private:
  template <typename Ready>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, Ready ready);
  // Waits until a datagram is queued, the stream has ended or `ctx` (when
  // given) is done, leading the connection's receive path meanwhile when no
  // other thread does.
  void WaitDatagramLocked(std::unique_lock<std::mutex>& lock, const Context* ctx);
  // Wakes every reader, the one leading the receive path included.
  void WakeReadersLocked();
  // The stream has ended, or its peer's side: gives the receive lead back
  // unless a reader is using it, and wakes every reader.
  void EndReadsLocked();
  // Until the subscription ends, the end of `ctx` wakes every reader. Drops
  // the lock while it subscribes.
  Subscription WakeReadersOnDone(std::unique_lock<std::mutex>& lock, const Context& ctx);
  Error OnFrame(std::uint64_t type, std::span<const std::uint8_t> payload);
  Error OnDataFrame(std::span<const std::uint8_t> chunk);
  Result<std::size_t> TakeDatagramLocked(std::span<std::uint8_t> buf, std::size_t* whole);

  std::shared_ptr<quic::Connection> conn_;
  std::weak_ptr<Session> session_;
  const std::int64_t id_;
  const bool client_;
  const std::vector<std::uint64_t> capsule_types_;

  // Touched only by the receiving thread.
  FrameReader frames_;
  CapsuleReader capsule_reader_;
  bool head_done_ = false;
  bool trailers_seen_ = false;
  bool announced_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  // Readers of datagrams sleep on their own, so that a datagram wakes none of
  // the readers of capsules or heads.
  std::condition_variable datagram_cv_;
  std::optional<Response> response_;
  std::optional<Request> request_;
  quic::DatagramRing datagrams_{kMaxQueuedDatagrams, kPreparedDatagrams};
  std::deque<Capsule> capsules_;
  std::size_t capsule_bytes_ = 0;
  bool read_ended_ = false;  // the peer ended its side
  int datagram_sleepers_ = 0;  // readers of datagrams asleep on datagram_cv_
  // A reader of this stream waits on the socket as its receive leader; set
  // under the lock, read without it by WakeDatagramReaders.
  std::atomic<bool> leader_parked_{false};
  // The receive lead a reader of this stream holds from one read to the next.
  std::unique_ptr<quic::ReceiveLead> lead_;
  bool lead_busy_ = false;  // a reader is using it
  // Set under the lock; read without it by SendDatagram.
  std::atomic<bool> closed_{false};
  Error err_;
};

}  // namespace norvale::orvik::http3
