// The far side of a CONNECT-IP tunnel for tests: it assigns the client an
// address, advertises routes, and answers inside the tunnel as a small
// "internet" that never leaves the process: ICMP echo, a DNS A query (port
// 53) and UDP echo on any other port. On demand it drops datagrams, cuts the
// stream after the handshake, sends a malformed capsule, or misbehaves in one
// of the ways of Quirk. Plug it into MasqueServer::Mode::tunnel.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/context.h"
#include "orvik/internal/connectip/capsules.h"
#include "orvik/internal/http3/request_stream.h"

namespace norvale::testing {

// What the far side does once the tunnel has carried its first packet, beside
// answering: what a client must tolerate, what it must refuse, and how a
// tunnel may end.
enum class Quirk {
  kNone,
  // Tolerated. Each ends with a second assigned address (172.16.0.3), sent
  // on the stream after the rest, for the test to wait on.
  kGrease,                  // reserved frame, stream and capsule types
  kUnknownCapsule,          // a small capsule of an undefined type
  kLargeUnknownCapsule,     // 100,000 bytes of an undefined type
  kUnknownContextIds,       // a datagram for context 7 before each answer
  kDatagramCapsules,        // answers in DATAGRAM capsules on the stream
  kDatagramWithoutContext,  // a datagram with a stream id and nothing more
  kOversizedPacket,         // a 1210-byte packet for the client's 1200-byte buffer
  kFinishedStreams,         // 90 unidirectional streams of undefined types, ended
  // Refused by the client.
  kGoawayNotRequestStream,  // GOAWAY naming stream 1
  kGoawayRaised,            // GOAWAY 4, then GOAWAY 8
  kMalformedAddressAssign,  // an ADDRESS_ASSIGN cut inside its address
  kMalformedRoute,          // a ROUTE_ADVERTISEMENT whose range ends before it starts
  kMaxPushId,               // MAX_PUSH_ID, which only clients send
  kCancelPush,              // CANCEL_PUSH for a push never allowed
  // The tunnel ends.
  kGoawayThenClose,      // GOAWAY 4, then the connection closed with H3_NO_ERROR
  kResetStream,          // the stream reset both ways with H3_REQUEST_CANCELLED
  kApplicationClose,     // the connection closed with H3_INTERNAL_ERROR
  kCloseControlStream,   // the control stream ended
  kCloseUnderTraffic,    // the connection closed at the fifth packet
};

class TunnelResponder : public std::enable_shared_from_this<TunnelResponder> {
 public:
  struct Options {
    // The client's address (a /32 is assigned).
    orvik::connectip::IpAddress assigned = orvik::connectip::IpAddress::V4(172, 16, 0, 2);
    // The answer to every DNS A query.
    orvik::connectip::IpAddress dns_answer = orvik::connectip::IpAddress::V4(203, 0, 113, 7);
    bool send_address = true;
    // Send a capsule of a type CONNECT-IP does not define first.
    bool unknown_capsule = false;
    // Close the stream right after the capsules.
    bool cut_after_handshake = false;
    // Send a ROUTE_ADVERTISEMENT whose range ends before it starts.
    bool malformed_capsule = false;
    // Close the stream when this many datagrams have arrived on it (0: never).
    int cut_after_datagrams = 0;
    // Count datagrams but answer none.
    bool drop = false;
    Quirk quirk = Quirk::kNone;
  };

  static std::shared_ptr<TunnelResponder> New(Options options) {
    return std::shared_ptr<TunnelResponder>(new TunnelResponder(options));
  }

  // The value for MasqueServer::Mode::tunnel.
  auto Handler() {
    return [self = shared_from_this()](const std::shared_ptr<orvik::http3::RequestStream>& stream, const Context& ctx) {
      self->Serve(stream, ctx);
    };
  }

  void Serve(const std::shared_ptr<orvik::http3::RequestStream>& stream, const Context& ctx);

  std::uint64_t received() const { return received_.load(); }
  std::uint64_t answered() const { return answered_.load(); }
  // Why the stream stopped carrying datagrams ("" while it does).
  std::string end_reason() const;
  // Waits (at most `limit` of real time) until the stream has stopped.
  bool WaitEnded(std::chrono::milliseconds limit) const;

  // The answer to one packet, or empty for none. Public for tests of the
  // fixture itself.
  std::vector<std::uint8_t> Answer(std::span<const std::uint8_t> packet) const;
  // The same into `out`, reusing its storage; false for no answer.
  bool AnswerInto(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) const;

 private:
  explicit TunnelResponder(Options options) : options_(options) {}
  void Misbehave(const std::shared_ptr<orvik::http3::RequestStream>& stream);
  void SendAnswer(const std::shared_ptr<orvik::http3::RequestStream>& stream, std::span<const std::uint8_t> answer);

  const Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::string end_reason_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> answered_{0};
};

}  // namespace norvale::testing
