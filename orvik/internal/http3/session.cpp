/*
 * Ties one QUIC connection to its HTTP/3 streams. On connect it opens a control stream and sends
 * SETTINGS; incoming data is then split by stream id into unidirectional streams, handled here,
 * and request streams, which parse their own bytes. mu_ guards the stream map, both QPACK coders
 * and the peer's settings, and it is released before calling into a stream or a user callback
 * because those may call back and take it. Errors close the whole connection, except a malformed
 * message, which ends its stream alone.
 */
#include "orvik/internal/http3/session.h"

#include <algorithm>

#include "orvik/internal/http3/datagram.h"
#include "orvik/internal/http3/frame.h"
#include "orvik/internal/http3/h3_error.h"

namespace norvale::orvik::http3 {

namespace {

constexpr std::uint64_t kStreamControl = 0x00;
constexpr std::uint64_t kStreamPush = 0x01;
constexpr std::uint64_t kStreamQpackEncoder = 0x02;
constexpr std::uint64_t kStreamQpackDecoder = 0x03;

// Bit 1 of a stream id marks it unidirectional and bit 0 marks it server-initiated: 0 is a
// client's request stream, 2 a client's unidirectional stream and 3 a server's.
bool IsUni(std::int64_t id) { return (id & 0x2) != 0; }
bool IsLocal(const quic::Connection& c, std::int64_t id) { return (id & 0x1) == (c.is_client() ? 0 : 1); }

}  // namespace

std::shared_ptr<quic::Connection> Session::connection() {
  std::lock_guard lock(mu_);
  // Only a weak reference is kept, so callers must expect null before the connection is up and
  // after it is gone.
  return conn_.lock();
}

std::int64_t Session::control_stream() {
  std::lock_guard lock(mu_);
  return control_id_;
}

// The error picks the close code, and its text goes to the peer as the reason.
void Session::Fail(quic::Connection& c, const Error& err) { c.Close(H3CodeOf(err), err.text()); }

void Session::Close(std::uint64_t code, std::string_view reason) {
  if (auto c = connection()) c->Close(code, reason);
}

Result<Bytes> Session::EncodeHeaders(std::int64_t stream_id, const HeaderList& fields) {
  // nghttp3 coders are not thread-safe, and any thread may send a head while others do the same.
  std::lock_guard lock(mu_);
  return encoder_.Encode(stream_id, fields);
}

Result<HeaderList> Session::DecodeHeaders(std::int64_t stream_id, std::span<const std::uint8_t> block) {
  std::lock_guard lock(mu_);
  return decoder_.Decode(stream_id, block);
}

void Session::Forget(std::int64_t stream_id) {
  std::lock_guard lock(mu_);
  streams_.erase(stream_id);
}

Result<Settings> Session::WaitPeerSettings(const Context& ctx) {
  // Waits for whichever comes first, settings or close. The checks below run under the lock, so a
  // close that lands just as the context ends is still reported as a close.
  int which = WaitAny(ctx, {&settings_event_, &closed_event_});
  std::lock_guard lock(mu_);
  if (which == 0 && peer_settings_) return *peer_settings_;
  if (which == 1 || closed_err_) return closed_err_ ? closed_err_ : Error::New("http3: connection closed");
  return ctx.Err();
}

// Opens a stream, sends the request head and blocks until the final response head, returning the
// stream still open for datagrams and capsules. `response` is written only on success. Each
// failure after registration must call Forget, or the map would keep the stream alive.
Result<std::shared_ptr<RequestStream>> Session::RoundTrip(const Context& ctx, const Request& request,
                                                         Response* response) {
  auto conn = connection();
  if (!conn) return Error::New("http3: not connected");
  auto id = conn->OpenBidiStream();
  if (!id.ok()) return id.error();
  auto stream = std::make_shared<RequestStream>(conn, weak_from_this(), *id, true, options_.capsule_types);
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insert. OnClosed sets closed_err_ and empties the map in
    // one step, so a new stream is either ended there or refused here, and cannot be left waiting.
    // Registering before the write also means the response finds its stream.
    if (closed_err_) return closed_err_;
    streams_[*id] = stream;
  }
  auto block = EncodeHeaders(*id, RequestFields(request));
  if (!block.ok()) {
    Forget(*id);
    return block.error();
  }
  Bytes frame;
  AppendFrame(frame, kFrameHeaders, *block);
  if (Error err = conn->WriteStream(*id, frame, false)) {
    Forget(*id);
    return err;
  }
  auto got = stream->WaitResponse(ctx);
  if (!got.ok()) {
    // Reached when the context ends as well as when the stream fails, so the peer is told to stop
    // work on a request nobody waits for.
    conn->ShutdownStream(*id, kH3RequestCancelled);
    stream->OnEnded(got.error());
    Forget(*id);
    return got.error();
  }
  *response = std::move(*got);
  return stream;
}

void Session::OnConnected(quic::Connection& c) {
  {
    std::lock_guard lock(mu_);
    // Set before anything is sent, so that Close and RoundTrip can find the connection from here
    // on.
    conn_ = c.shared_from_this();
  }
  auto id = c.OpenUniStream();
  if (!id.ok()) {
    Fail(c, Errorf("{}: open control stream: {}", ErrClosedCriticalStream, id.error()));
    return;
  }
  {
    std::lock_guard lock(mu_);
    control_id_ = *id;
  }
  // The stream starts with its type, then SETTINGS as the first frame. It is written without a
  // FIN, since ending a control stream is a connection error.
  Bytes out;
  AppendVarint(out, kStreamControl);
  AppendFrame(out, kFrameSettings, EncodeSettings(options_.settings));
  if (Error err = c.WriteStream(*id, out, false)) Fail(c, err);
}

namespace {

// The one varint a GOAWAY, CANCEL_PUSH or MAX_PUSH_ID frame carries.
Result<std::uint64_t> SingleVarint(std::uint64_t type, std::span<const std::uint8_t> payload) {
  std::size_t pos = 0;
  auto v = ReadVarint(payload, &pos);
  // The varint must fill the payload exactly: the byte 04 alone is accepted, while 04 00 is
  // malformed.
  if (!v || pos != payload.size()) return Errorf("{}: malformed frame {:#x}", ErrFrame, type);
  return *v;
}

}  // namespace

// The first frame must be SETTINGS and is handled apart from the rest; `client` is our own role,
// so true means the peer is a server.
Error Session::OnControlFrame(bool client, std::uint64_t type, std::span<const std::uint8_t> payload) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!peer_settings_) {
      if (type != kFrameSettings) return Errorf("{}: control stream starts with frame {:#x}", ErrMissingSettings, type);
      auto settings = ParseSettings(payload);
      if (!settings.ok()) return settings.error();
      peer_settings_ = std::move(*settings);
      first = true;
    }
  }
  if (first) {
    if (options_.on_settings) {
      // The callback gets a copy and runs without mu_, so it may call session methods that lock.
      Settings copy;
      {
        std::lock_guard lock(mu_);
        copy = *peer_settings_;
      }
      options_.on_settings(copy);
    }
    // Set after the callback, so WaitPeerSettings does not return on this event before on_settings
    // has finished.
    settings_event_.Set();
    return {};
  }
  switch (type) {
    case kFrameSettings:
      return Errorf("{}: second SETTINGS frame", ErrFrameUnexpected);
    case kFrameGoaway: {
      // From a server it names a request stream, from a client a push; either
      // way it may only shrink.
      auto id = SingleVarint(type, payload);
      if (!id.ok()) return id.error();
      // Request streams are client-initiated and bidirectional, so their ids are 0, 4, 8 and so
      // on; 6 would be refused.
      if (client && *id % 4 != 0) return Errorf("{}: GOAWAY names stream {}, not a request stream", ErrId, *id);
      std::lock_guard lock(mu_);
      // After 8, a GOAWAY of 8 or 4 is accepted, but a return to 8 after 4 is an error.
      if (goaway_id_ && *id > *goaway_id_) {
        return Errorf("{}: GOAWAY id {} above the earlier {}", ErrId, *id, *goaway_id_);
      }
      goaway_id_ = *id;
      return {};
    }
    case kFrameCancelPush: {
      // We never allow or promise a push, so no push id can be named.
      auto id = SingleVarint(type, payload);
      if (!id.ok()) return id.error();
      return Errorf("{}: CANCEL_PUSH for push {} that was never allowed", ErrId, *id);
    }
    case kFrameMaxPushId:
      // Only clients send it (RFC 9114 §7.2.7); a server of ours never pushes.
      if (client) return Errorf("{}: MAX_PUSH_ID from a server", ErrFrameUnexpected);
      return {};
    default:
      return Errorf("{}: frame {:#x} on the control stream", ErrFrameUnexpected, type);
  }
}

Error Session::OnUniData(quic::Connection& c, std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  // Created on the first data. The entry keeps the partly read type and frame state, since a
  // stream's bytes may be split anywhere between calls.
  UniStream& u = uni_[id];
  std::size_t i = 0;
  if (!u.typed) {
    while (i < data.size() && !u.typed) {
      u.head[u.head_len++] = data[i++];
      // The top two bits of the first byte give the varint's length as 1, 2, 4 or 8 bytes. For 40
      // hex, 1 << 1 = 2, so one more byte is awaited, possibly from a later call.
      if (u.head_len == (std::size_t{1} << (u.head[0] >> 6))) {
        std::size_t pos = 0;
        u.type = *ReadVarint(std::span(u.head, u.head_len), &pos);
        u.typed = true;
      }
    }
    if (!u.typed) return {};
    // The lock must end with this block: control frames and encoder stream data below lock mu_
    // again. The seen flags allow one stream of each critical type per connection.
    std::lock_guard lock(mu_);
    switch (u.type) {
      case kStreamControl:
        if (control_seen_) return Errorf("{}: second control stream", ErrStreamCreation);
        control_seen_ = true;
        break;
      case kStreamPush:
        if (c.is_client()) return Errorf("{}: push stream without MAX_PUSH_ID", ErrId);
        return Errorf("{}: push stream from a client", ErrStreamCreation);
      case kStreamQpackEncoder:
        if (encoder_seen_) return Errorf("{}: second QPACK encoder stream", ErrStreamCreation);
        encoder_seen_ = true;
        break;
      case kStreamQpackDecoder:
        if (decoder_seen_) return Errorf("{}: second QPACK decoder stream", ErrStreamCreation);
        decoder_seen_ = true;
        break;
      default:
        // Unknown and grease stream types are read no further.
        c.StopReading(id, kH3StreamCreationError);
        break;
    }
  }
  auto rest = data.subspan(i);
  switch (u.type) {
    case kStreamControl: {
      Error err = u.frames.Feed(
          rest,
          [this, client = c.is_client()](std::uint64_t type, std::span<const std::uint8_t> p) {
            return OnControlFrame(client, type, p);
          },
          [](std::span<const std::uint8_t>) { return Errorf("{}: DATA on the control stream", ErrFrameUnexpected); });
      if (err) return err;
      // Tested after the feed, so frames that came along with the FIN are still processed and
      // their errors take precedence.
      if (fin) return Errorf("{}: control stream ended", ErrClosedCriticalStream);
      return {};
    }
    case kStreamQpackEncoder: {
      // The decoder is shared with DecodeHeaders, which request streams call.
      std::lock_guard lock(mu_);
      if (Error err = decoder_.ReadEncoderStream(rest)) return err;
      if (fin) return Errorf("{}: QPACK encoder stream ended", ErrClosedCriticalStream);
      return {};
    }
    case kStreamQpackDecoder:
      // We never index, so there is nothing for the peer's decoder to tell us.
      if (fin) return Errorf("{}: QPACK decoder stream ended", ErrClosedCriticalStream);
      return {};
    default:
      return {};
  }
}

void Session::OnStreamData(quic::Connection& c, std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) {
  if (IsUni(stream_id)) {
    // A local unidirectional stream only sends, so there is nothing to read from it.
    if (IsLocal(c, stream_id)) return;
    if (Error err = OnUniData(c, stream_id, data, fin)) Fail(c, err);
    return;
  }
  std::shared_ptr<RequestStream> stream;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream_id);
    if (it != streams_.end()) {
      // Holding a reference keeps the stream alive once the lock is gone, even if another thread
      // closes it meanwhile. OnData has to run unlocked because it calls DecodeHeaders.
      stream = it->second;
    } else if (!c.is_client() && !IsLocal(c, stream_id) && !closed_err_) {
      // A server creates the stream when its first data arrives. Once closed_err_ is set none is
      // added, as OnClosed has already emptied the map and nothing would end it.
      stream = std::make_shared<RequestStream>(c.shared_from_this(), weak_from_this(), stream_id, false,
                                               options_.capsule_types);
      streams_[stream_id] = stream;
    }
  }
  if (!stream) return;  // a stream we already closed
  if (Error err = stream->OnData(data, fin)) {
    if (Is(err, ErrMessage)) {
      // A malformed message fails its stream only.
      c.ShutdownStream(stream_id, kH3MessageError);
      stream->OnEnded(err);
      Forget(stream_id);
    } else {
      Fail(c, err);
    }
    return;
  }
  if (!c.is_client() && options_.on_request) {
    // Runs after OnData has returned and without the lock, so the handler may answer or close the
    // stream directly. Body data in the same chunk is already queued by then.
    if (auto request = stream->TakeNewRequest()) options_.on_request(stream, *request);
  }
}

// A stream whose type has not fully arrived does not count as critical, nor does one of unknown
// type.
bool Session::IsCritical(std::int64_t id) const {
  auto it = uni_.find(id);
  return it != uni_.end() && it->second.typed &&
         (it->second.type == kStreamControl || it->second.type == kStreamQpackEncoder ||
          it->second.type == kStreamQpackDecoder);
}

void Session::OnStreamReset(quic::Connection& c, std::int64_t stream_id, std::uint64_t app_code) {
  if (IsUni(stream_id)) {
    if (IsCritical(stream_id)) Fail(c, Errorf("{}: critical stream reset", ErrClosedCriticalStream));
    return;
  }
  std::shared_ptr<RequestStream> stream;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    stream = it->second;
    // Removed before OnEnded, so datagrams that arrive later no longer find the stream.
    streams_.erase(it);
  }
  stream->OnEnded(Errorf("{}: reset by the peer with code {:#x}", ErrStreamClosed, app_code));
}

void Session::OnDatagram(quic::Connection& c, std::span<const std::uint8_t> data) {
  {
    // A stream id and nothing more carries no packet for any context: dropped.
    std::size_t pos = 0;
    auto quarter = ReadVarint(data, &pos);
    // The id on the wire is a quarter of the stream id, so it must be below 2^60 for the full id
    // to fit in 62 bits. A larger value goes on to the parser instead of being dropped here.
    if (quarter && *quarter < (std::uint64_t{1} << 60) && pos == data.size()) return;
  }
  auto datagram = ParseHttpDatagram(data);
  if (!datagram.ok()) {
    Fail(c, datagram.error());
    return;
  }
  if (datagram->context_id != 0) return;  // no other context is registered
  std::shared_ptr<RequestStream> stream;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(static_cast<std::int64_t>(datagram->stream_id));
    if (it == streams_.end()) return;  // closed or never opened: drop
    stream = it->second;
  }
  // Readers wake once per receive batch, not once per datagram.
  if (stream->QueueDatagram(datagram->payload) &&
      std::find(wake_after_batch_.begin(), wake_after_batch_.end(), stream) == wake_after_batch_.end()) {
    // Each stream is listed once: ten datagrams for one waiting reader cost one wake. The list
    // owns a reference, so a stream forgotten before the batch ends is still valid when it is
    // woken.
    wake_after_batch_.push_back(std::move(stream));
  }
}

void Session::OnReceiveBatchEnd(quic::Connection&) {
  for (const auto& stream : wake_after_batch_) stream->WakeDatagramReaders();
  wake_after_batch_.clear();
}

// Moves the streams out under the lock and ends them after it, since waking readers and the
// callback can lead back into the session. Waiters in WaitPeerSettings are released last, when
// closed_err_ is already set and on_closed has returned.
void Session::OnClosed(quic::Connection&, const Error& err) {
  std::map<std::int64_t, std::shared_ptr<RequestStream>> streams;
  {
    std::lock_guard lock(mu_);
    closed_err_ = err ? err : Error::New("http3: connection closed");
    streams.swap(streams_);
  }
  for (auto& [id, stream] : streams) stream->OnEnded(err);
  if (options_.on_closed) options_.on_closed(err);
  closed_event_.Set();
}

}  // namespace norvale::orvik::http3
