// The far side of a CONNECT-IP tunnel for tests: it assigns the client an
// address, advertises routes, and answers inside the tunnel as a small
// "internet" that never leaves the process: ICMP echo, a DNS A query (port
// 53) and UDP echo on any other port. On demand it drops datagrams, cuts the
// stream after the handshake, or sends a malformed capsule. Plug it into
// MasqueServer::Mode::tunnel.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "orvik/internal/connectip/capsules.h"
#include "orvik/internal/http3/request_stream.h"

namespace norvale::testing {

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

  // The answer to one packet, or empty for none. Public for tests of the
  // fixture itself.
  std::vector<std::uint8_t> Answer(std::span<const std::uint8_t> packet) const;
  // The same into `out`, reusing its storage; false for no answer.
  bool AnswerInto(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) const;

 private:
  explicit TunnelResponder(Options options) : options_(options) {}

  const Options options_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> answered_{0};
};

}  // namespace norvale::testing
