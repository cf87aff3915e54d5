/*
 * Runs one request stream between the connection's receiving thread and any number of application
 * threads. Incoming bytes pass through the frame reader to OnFrame for heads or OnDataFrame for
 * the body, whose capsules are parsed and queued; datagrams reach their own ring directly or out
 * of a capsule. Readers wait under mu_ for a queue entry, a head or an end of stream. A datagram
 * reader may itself drive the connection's receive path while it waits. The first end sets closed_
 * and err_ together, and later ones change nothing.
 */
#include "orvik/internal/http3/request_stream.h"

#include <algorithm>
#include <cstring>

#include "orvik/internal/http3/datagram.h"
#include "orvik/internal/http3/h3_error.h"
#include "orvik/internal/http3/session.h"
#include "orvik/internal/quic/close_error.h"
#include "orvik/internal/quic/connection.h"

namespace norvale::orvik::http3 {

const Error ErrStreamClosed = Error::Sentinel("stream closed");

namespace {

// Keeps the text but lists both errors as causes, so a caller can test for ErrStreamClosed or for
// the original reason. An error that already matches is returned as it is, without another layer.
Error AsStreamClosed(const Error& err) {
  if (Is(err, ErrStreamClosed)) return err;
  return Error::WithCauses(err.text(), {ErrStreamClosed, err});
}

}  // namespace

RequestStream::RequestStream(std::shared_ptr<quic::Connection> conn, std::weak_ptr<Session> session, std::int64_t id,
                             bool client, std::vector<std::uint64_t> capsule_types)
    : conn_(std::move(conn)),
      session_(std::move(session)),
      id_(id),
      client_(client),
      capsule_types_(std::move(capsule_types)),
      capsule_reader_(kMaxCapsulePayload, [this](std::uint64_t type) {
        // DATAGRAM passes whatever the list says, because OnDataFrame turns those capsules into
        // queued datagrams instead of handing them to ReadCapsule.
        return type == kCapsuleDatagram || capsule_types_.empty() ||
               std::find(capsule_types_.begin(), capsule_types_.end(), type) != capsule_types_.end();
      }) {}

// The callback takes mu_, so subscribing with the lock held could deadlock if it ran at once on
// this thread. The weak pointer lets the stream die while a subscription is pending. State may
// change while the lock is open, so callers must test their condition again afterwards.
Subscription RequestStream::WakeReadersOnDone(std::unique_lock<std::mutex>& lock, const Context& ctx) {
  lock.unlock();
  Subscription sub = ctx.OnDone([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::lock_guard l(self->mu_);
      self->WakeReadersLocked();
    }
  });
  lock.lock();
  return sub;
}

// Returns whether `ready` holds, not whether the context ended: when both are true the caller gets
// its data. The lock is held on return, so the caller can act on the result without checking
// again.
template <typename Ready>
bool RequestStream::WaitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, Ready ready) {
  if (ready()) return true;
  Subscription sub = WakeReadersOnDone(lock, ctx);
  cv_.wait(lock, [&] { return ready() || ctx.Done(); });
  return ready();
}

Error RequestStream::SendDatagram(std::span<const std::uint8_t> payload, bool more) {
  // A cheap test without the lock. Err() then takes mu_, under which closed_ and err_ are set, so
  // it cannot see the flag without its reason.
  if (closed_.load(std::memory_order_acquire)) return Err();
  // A reader answering what it reads has more to answer while datagrams wait
  // here: its answers may leave together. Only the thread that leads the
  // receive path asks, so no other sender takes the lock, which the reader
  // holds as it queues what it reads.
  if (!more && conn_->OnReceiveLeaderThread()) {
    std::lock_guard lock(mu_);
    more = !datagrams_.empty();
  }
  std::uint8_t prefix[kMaxDatagramPrefix];
  std::size_t n = WriteDatagramPrefix(prefix, static_cast<std::uint64_t>(id_), 0);
  std::span<const std::uint8_t> parts[] = {{prefix, n}, payload};
  Error err = conn_->SendDatagram(parts, more);
  if (err && Is(err, quic::ErrConnectionClosed)) return AsStreamClosed(err);
  return err;
}

std::size_t RequestStream::MaxDatagramPayload() const {
  std::size_t max = conn_->MaxDatagramPayload();
  // The prefix is a varint of the stream id divided by four plus one byte for context 0. Stream 4
  // needs 1 + 1 = 2 bytes, so a limit of 1200 leaves 1198; stream 256 gives 64, a two-byte varint,
  // and leaves 1197.
  std::size_t prefix = VarintLength(static_cast<std::uint64_t>(id_) / 4) + 1;
  return max > prefix ? max - prefix : 0;
}

// Serves queued datagrams before reporting the end, so what arrived before a close can still be
// read. With 1500 bytes queued and room for 1000 it returns 1000, sets `whole` to 1500 and
// discards the rest with the pop. `whole` is left untouched on error.
Result<std::size_t> RequestStream::TakeDatagramLocked(std::span<std::uint8_t> buf, std::size_t* whole) {
  if (!datagrams_.empty()) {
    std::span<const std::uint8_t> d = datagrams_.Front();
    if (whole) *whole = d.size();
    std::size_t n = std::min(d.size(), buf.size());
    if (n > 0) std::memcpy(buf.data(), d.data(), n);  // an empty datagram may have no storage
    datagrams_.Pop();
    return n;
  }
  if (closed_) return err_;
  return Errorf("{}: the peer ended the stream", ErrStreamClosed);
}

void RequestStream::WaitDatagramLocked(std::unique_lock<std::mutex>& lock, const Context* ctx) {
  auto ready = [&] { return !datagrams_.empty() || closed_ || read_ended_ || (ctx && ctx->Done()); };
  if (ready()) return;
  Subscription sub;
  if (ctx) sub = WakeReadersOnDone(lock, *ctx);
  while (!ready()) {
    // The lead object is created on first need and kept between reads. lead_busy_ must be tested
    // first, as it marks the object as in use by a reader that has dropped the lock.
    if (!lead_busy_ && !lead_) lead_ = std::make_unique<quic::ReceiveLead>(*conn_);
    if (lead_busy_ || !lead_->Take()) {
      // Someone else leads, so sleep. The count tells QueueDatagram that a wake is needed and
      // tells a departing leader that there is someone to hand over to.
      ++datagram_sleepers_;
      datagram_cv_.wait(lock);
      --datagram_sleepers_;
      continue;
    }
    lead_busy_ = true;
    // Set before the lock is released, so a thread that queues data or ends the stream afterwards
    // sees it and nudges the leader out of its wait.
    leader_parked_.store(true);
    lock.unlock();
    const bool arrived = lead_->Wait();
    lock.lock();
    leader_parked_.store(false);
    // The lock was open during the wait, so the condition is tested again: with a datagram already
    // queued or the stream ended, this reader has no need to drive the receive path.
    if (arrived && !ready()) {
      lock.unlock();
      lead_->Drive();
      lock.lock();
    }
    lead_busy_ = false;
  }
  // A reader that will not come back gives the socket back to the transport.
  if (closed_ || read_ended_ || (ctx && ctx->Done())) {
    // Also covers an end that came while lead_busy_ was set, when EndReadsLocked had to leave the
    // lead alone.
    lead_.reset();
  } else if (lead_) {
    lead_->Leave();
  }
  // Another reader may lead now.
  if (datagram_sleepers_ > 0) datagram_cv_.notify_one();
}

void RequestStream::WakeReadersLocked() {
  cv_.notify_all();
  datagram_cv_.notify_all();
  // A leader waits inside the lead, not on a condition variable, so the notifications above cannot
  // reach it.
  if (leader_parked_.load()) conn_->NudgeReceiveLeader();
}

void RequestStream::EndReadsLocked() {
  // A reader away with the lead may never come back for it.
  if (!lead_busy_) lead_.reset();
  WakeReadersLocked();
}

Result<std::size_t> RequestStream::ReceiveDatagram(const Context& ctx, std::span<std::uint8_t> buf) {
  std::unique_lock lock(mu_);
  WaitDatagramLocked(lock, &ctx);
  // Data and the end of the stream win over a context that is done; only when neither is present
  // does the caller get the context's error.
  if (!datagrams_.empty() || closed_ || read_ended_) return TakeDatagramLocked(buf, nullptr);
  return ctx.Err();
}

Result<std::size_t> RequestStream::ReceiveDatagram(std::span<std::uint8_t> buf, std::size_t* whole) {
  std::unique_lock lock(mu_);
  WaitDatagramLocked(lock, nullptr);
  return TakeDatagramLocked(buf, whole);
}

// Each capsule travels in a DATA frame of its own. mu_ covers only the closed check and is free
// again before the write, so a slow write holds up no reader.
Error RequestStream::WriteCapsule(std::uint64_t type, std::span<const std::uint8_t> payload) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return err_;
  }
  Bytes capsule;
  AppendCapsule(capsule, type, payload);
  Bytes frame;
  AppendFrame(frame, kFrameData, capsule);
  Error err = conn_->WriteStream(id_, frame, false);
  if (err && Is(err, quic::ErrConnectionClosed)) return AsStreamClosed(err);
  return err;
}

Result<Capsule> RequestStream::ReadCapsule(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (WaitLocked(lock, ctx, [&] { return !capsules_.empty() || closed_ || read_ended_; })) {
    if (!capsules_.empty()) {
      Capsule c = std::move(capsules_.front());
      capsules_.pop_front();
      // Gives back room that OnDataFrame checks before it queues another capsule.
      capsule_bytes_ -= c.payload.size();
      return c;
    }
    if (closed_) return err_;
    return Errorf("{}: the peer ended the stream", ErrStreamClosed);
  }
  return ctx.Err();
}

Error RequestStream::SendResponse(const Response& response) {
  auto session = session_.lock();
  if (!session) return Errorf("{}: session gone", ErrStreamClosed);
  // Encoding goes through the session because all its streams share one encoder, guarded by the
  // session's lock.
  auto block = session->EncodeHeaders(id_, ResponseFields(response));
  if (!block.ok()) return block.error();
  Bytes frame;
  AppendFrame(frame, kFrameHeaders, *block);
  // An interim (1xx) head leaves the stream open for the final one.
  return conn_->WriteStream(id_, frame, response.status >= 300);
}

// Only the first caller passes the closed check and goes on to the connection. Those calls and
// Forget, which takes the session's lock, come after mu_ is released, so the two locks are not
// nested.
void RequestStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = Errorf("{}: closed locally", ErrStreamClosed);
    EndReadsLocked();
  }
  (void)conn_->WriteStream(id_, {}, true);
  conn_->StopReading(id_, kH3NoError);
  if (auto session = session_.lock()) session->Forget(id_);
}

void RequestStream::Abort(std::uint64_t code, const Error& why) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Readers woken below return this error, so it must be in place before they are notified.
    err_ = AsStreamClosed(why);
    EndReadsLocked();
  }
  conn_->ShutdownStream(id_, code);
  if (auto session = session_.lock()) session->Forget(id_);
}

Error RequestStream::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

// Only changes local state and wakes readers; the session deals with the connection and its stream
// map itself.
void RequestStream::OnEnded(const Error& err) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  err_ = AsStreamClosed(err);
  EndReadsLocked();
}

Result<Response> RequestStream::WaitResponse(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (WaitLocked(lock, ctx, [&] { return response_.has_value() || closed_ || read_ended_; })) {
    // The response is tested first, so a head that arrived just before the stream ended is still
    // delivered.
    if (response_) return *response_;
    if (closed_) return err_;
    return Errorf("{}: stream ended before the response", ErrMessage);
  }
  return ctx.Err();
}

std::optional<Request> RequestStream::request() {
  std::lock_guard lock(mu_);
  return request_;
}

// The session asks after each piece of data it delivers, so announced_ keeps one request from
// being reported twice. The head stays stored for request().
std::optional<Request> RequestStream::TakeNewRequest() {
  std::lock_guard lock(mu_);
  if (!request_ || announced_) return std::nullopt;
  announced_ = true;
  return request_;
}

void RequestStream::OnDatagram(std::span<const std::uint8_t> payload) {
  if (QueueDatagram(payload)) WakeDatagramReaders();
}

// False means no wake is owed: the datagram was dropped, or nobody is waiting for it.
bool RequestStream::QueueDatagram(std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mu_);
  if (closed_ || !datagrams_.Push(payload)) return false;
  return datagram_sleepers_ > 0 || leader_parked_.load();
}

void RequestStream::WakeDatagramReaders() {
  // The datagrams were queued under the lock, and a reader checks for them
  // under it before it sleeps: waking without the lock loses no reader, and
  // the one woken does not run straight into a lock still held here.
  datagram_cv_.notify_all();
  if (leader_parked_.load()) conn_->NudgeReceiveLeader();
}

Error RequestStream::OnFrame(std::uint64_t type, std::span<const std::uint8_t> payload) {
  if (type == kFramePushPromise) return Errorf("{}: push promise without MAX_PUSH_ID", ErrId);
  if (type != kFrameHeaders) return Errorf("{}: frame {:#x} on a request stream", ErrFrameUnexpected, type);
  if (trailers_seen_) return Errorf("{}: HEADERS after trailers", ErrFrameUnexpected);
  auto session = session_.lock();
  if (!session) return Errorf("{}: session gone", ErrStreamClosed);
  // Trailers are decoded too, although their fields are unused, so a bad block is still reported
  // as an error.
  auto fields = session->DecodeHeaders(id_, payload);
  if (!fields.ok()) return fields.error();
  if (head_done_) {
    trailers_seen_ = true;  // trailers carry nothing we use
    return {};
  }
  if (client_) {
    auto response = ParseResponseFields(*fields);
    if (!response.ok()) return response.error();
    // Returning before head_done_ is set makes the next HEADERS frame count as a head again: after
    // 103 then 200, only the 200 reaches WaitResponse.
    if (response->status < 200) {
      if (response->status == 101) return Errorf("{}: status 101 in HTTP/3", ErrMessage);
      return {};  // interim response
    }
    head_done_ = true;
    std::lock_guard lock(mu_);
    response_ = std::move(*response);
    cv_.notify_all();
    return {};
  }
  auto request = ParseRequestFields(*fields);
  if (!request.ok()) return request.error();
  head_done_ = true;
  std::lock_guard lock(mu_);
  request_ = std::move(*request);
  cv_.notify_all();
  return {};
}

Error RequestStream::OnDataFrame(std::span<const std::uint8_t> chunk) {
  // An interim response does not open the body, so DATA between a 103 and the final head is
  // refused as well.
  if (!head_done_ || trailers_seen_) return Errorf("{}: DATA outside the body", ErrFrameUnexpected);
  return capsule_reader_.Feed(chunk, [this](std::uint64_t type, std::span<const std::uint8_t> payload) -> Error {
    if (type == kCapsuleDatagram) {
      // A DATAGRAM capsule is an HTTP datagram sent on the stream.
      std::size_t pos = 0;
      auto context = ReadVarint(payload, &pos);
      // One without a context id carries nothing for any context: dropped,
      // as are other contexts than whole packets.
      if (context && *context == 0) OnDatagram(payload.subspan(pos));
      return {};
    }
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // The limit is 262144 bytes: with 262000 queued, a payload of 144 still fits and one of 145 is
    // an error.
    if (capsule_bytes_ + payload.size() > kMaxQueuedCapsuleBytes) {
      return Errorf("{}: more than {} bytes of unread capsules", ErrExcessiveLoad, kMaxQueuedCapsuleBytes);
    }
    capsule_bytes_ += payload.size();
    capsules_.push_back({.type = type, .payload = Bytes(payload.begin(), payload.end())});
    cv_.notify_all();
    return {};
  });
}

Error RequestStream::OnData(std::span<const std::uint8_t> data, bool fin) {
  Error err = frames_.Feed(
      data, [this](std::uint64_t type, std::span<const std::uint8_t> payload) { return OnFrame(type, payload); },
      [this](std::span<const std::uint8_t> chunk) { return OnDataFrame(chunk); });
  if (err) return err;
  if (fin) {
    // Both checks are needed, since a complete DATA frame can end halfway through a capsule. The
    // first error closes the connection; the second ends only this stream.
    if (!frames_.AtBoundary()) return Errorf("{}: stream ended inside a frame", ErrFrame);
    if (!capsule_reader_.AtBoundary()) return Errorf("{}: stream ended inside a capsule", ErrMessage);
    std::lock_guard lock(mu_);
    // Marks only the peer's side as ended: queued datagrams and capsules stay readable, and
    // sending still works.
    read_ended_ = true;
    EndReadsLocked();
  }
  return {};
}

}  // namespace norvale::orvik::http3
