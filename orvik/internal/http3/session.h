// An HTTP/3 connection over one QUIC connection, our own framing since the
// installed nghttp3 cannot announce datagrams or custom settings: the control
// stream with our SETTINGS, the peer's control and QPACK streams, request
// streams with QPACK header blocks, and HTTP datagrams routed to their stream.
// Unknown frames, settings and stream types are ignored; every buffer is
// bounded; protocol violations close the connection with their HTTP/3 code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "orvik/internal/http3/message.h"
#include "orvik/internal/http3/qpack.h"
#include "orvik/internal/http3/request_stream.h"
#include "orvik/internal/http3/settings.h"
#include "orvik/internal/quic/connection.h"

namespace norvale::orvik::http3 {

struct SessionOptions {
  // What our control stream announces, in this order.
  Settings settings;
  // Server side: a request head arrived. Runs on the receiving thread and
  // must not block; it answers with RequestStream::SendResponse.
  std::function<void(const std::shared_ptr<RequestStream>&, const Request&)> on_request;
  // Optional observers, on the receiving thread: the peer's SETTINGS as they
  // arrive, and why the connection ended.
  std::function<void(const Settings&)> on_settings;
  std::function<void(const Error&)> on_closed;
  // Capsule types the request streams hand to their readers; the others are
  // skipped unbuffered. Empty: every type.
  std::vector<std::uint64_t> capsule_types;
};

class Session final : public quic::ConnectionHandler, public std::enable_shared_from_this<Session> {
 public:
  explicit Session(SessionOptions options) : options_(std::move(options)) { wake_after_batch_.reserve(4); }

  // Waits for the peer's SETTINGS; fails when the connection ends first.
  Result<Settings> WaitPeerSettings(const Context& ctx);
  // Client: sends `request` on a new stream and waits for the final response.
  // The stream stays open for datagrams and capsules.
  Result<std::shared_ptr<RequestStream>> RoundTrip(const Context& ctx, const Request& request, Response* response);
  // Closes the QUIC connection with an HTTP/3 code (for example H3_NO_ERROR).
  void Close(std::uint64_t code, std::string_view reason);
  std::shared_ptr<quic::Connection> connection();
  // Our control stream, once OnConnected opened it (-1 before).
  std::int64_t control_stream();

  // Header blocks for a stream's HEADERS frame (thread-safe).
  Result<Bytes> EncodeHeaders(std::int64_t stream_id, const HeaderList& fields);
  Result<HeaderList> DecodeHeaders(std::int64_t stream_id, std::span<const std::uint8_t> block);
  void Forget(std::int64_t stream_id);

  // ConnectionHandler, on the receiving thread (see quic::Connection).
  void OnConnected(quic::Connection& c) override;
  void OnStreamData(quic::Connection& c, std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) override;
  void OnStreamReset(quic::Connection& c, std::int64_t stream_id, std::uint64_t app_code) override;
  void OnDatagram(quic::Connection& c, std::span<const std::uint8_t> data) override;
  void OnReceiveBatchEnd(quic::Connection& c) override;
  void OnClosed(quic::Connection& c, const Error& err) override;

 private:
  struct UniStream {
    bool typed = false;
    std::uint8_t head[8] = {};
    std::size_t head_len = 0;
    std::uint64_t type = 0;
    FrameReader frames;
  };
  Error OnUniData(quic::Connection& c, std::int64_t id, std::span<const std::uint8_t> data, bool fin);
  Error OnControlFrame(bool client, std::uint64_t type, std::span<const std::uint8_t> payload);
  bool IsCritical(std::int64_t id) const;
  void Fail(quic::Connection& c, const Error& err);

  SessionOptions options_;
  std::mutex mu_;
  std::weak_ptr<quic::Connection> conn_;
  std::map<std::int64_t, std::shared_ptr<RequestStream>> streams_;
  // The peer's unidirectional streams; touched only by the receiving thread.
  std::map<std::int64_t, UniStream> uni_;
  std::int64_t control_id_ = -1;
  // The id of the last GOAWAY received.
  std::optional<std::uint64_t> goaway_id_;
  bool control_seen_ = false, encoder_seen_ = false, decoder_seen_ = false;
  std::optional<Settings> peer_settings_;
  Event settings_event_;
  Event closed_event_;
  Error closed_err_;
  QpackEncoder encoder_;
  QpackDecoder decoder_;
  // Streams whose sleeping readers get datagrams of the current receive
  // batch; touched only by the receiving thread.
  std::vector<std::shared_ptr<RequestStream>> wake_after_batch_;
};

}  // namespace norvale::orvik::http3
