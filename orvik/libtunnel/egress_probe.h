// The egress probe: after each CONNECT-IP handshake it asks a public resolver,
// from the tunnel's own address and straight through the CONNECT-IP
// connection, for the name that resolver answers with the asker's public
// address, and takes the answer out of the inbound packets before they reach
// the TUN device. The address found is the session's egress address.
//
// The query and reply are whole IPv4/UDP/DNS packets built and parsed here by
// hand: they are one fixed packet layout and a bounded walk of one reply, not
// worth a DNS library on the packet path.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "orvik/internal/connectip/ip_address.h"
#include "orvik/internal/tunnel/tunnel_device.h"

namespace norvale::orvik::libtunnel {

// The name the resolvers answer, for an A query, with the public address of
// the asking client. It travels only inside the tunnel.
#ifndef NORVALE_EGRESS_PROBE_NAME
#define NORVALE_EGRESS_PROBE_NAME "myip.opendns.com"
#endif
inline constexpr char kProbeName[] = NORVALE_EGRESS_PROBE_NAME;

inline constexpr Duration kProbeAttemptTimeout = 2s;
inline constexpr int kProbeAttempts = 3;

// The resolvers, tried in turn: the first, the second, then the first again.
const std::array<connectip::IpAddress, 2>& ProbeResolvers();

// Parses an IPv4 or IPv6 address in text form.
Result<connectip::IpAddress> ParseIp(std::string_view text);

// The name in DNS wire form: each label as its length and its bytes, then a
// zero byte. Refuses an empty label, a label over 63 bytes and a name over
// 255 bytes in wire form.
Result<std::vector<std::uint8_t>> encodeQName(std::string_view name);

// The Internet checksum over `pieces` taken as one byte string (a byte left at
// the end of one piece pairs with the first byte of the next).
std::uint16_t checksum16(std::span<const std::span<const std::uint8_t>> pieces);

// The position just after the name that starts at `pos`, or none when the name
// runs past the end of `msg`.
std::optional<std::size_t> skipName(std::span<const std::uint8_t> msg, std::size_t pos);

// The complete IPv4/UDP/DNS query packet: 44 bytes plus the encoded name.
Result<std::vector<std::uint8_t>> buildProbeQuery(const connectip::IpAddress& src, const connectip::IpAddress& dst,
                                                  std::uint16_t src_port, std::uint16_t id,
                                                  std::string_view name = kProbeName);

// The address an A record of the reply gives, when `packet` is the reply from
// `resolver` to `ours` for this port and identifier.
std::optional<connectip::IpAddress> parseProbeReply(std::span<const std::uint8_t> packet,
                                                    const connectip::IpAddress& ours,
                                                    const connectip::IpAddress& resolver, std::uint16_t port,
                                                    std::uint16_t id);

// Writes one packet into the CONNECT-IP connection.
using ProbeSender = std::function<Error(std::span<const std::uint8_t>)>;

// One probe per handshake.
class EgressProbe : public std::enable_shared_from_this<EgressProbe> {
 public:
  // Stores the egress address when the probe's session is still current.
  using StoreIfCurrent = std::function<void(const std::string&)>;

  EgressProbe(connectip::IpAddress our_ip, StoreIfCurrent store, std::uint16_t src_port, std::uint16_t tx_id,
              std::string name = kProbeName);
  ~EgressProbe();

  // Arms the probe and starts its task on `ctx` (the session's context).
  void Start(const Context& ctx, ProbeSender sender);
  // Ends the task once `ctx` has ended; waits for it.
  void Join();

  // True when `packet` is the probe's reply; then it has been taken.
  bool consumeReply(std::span<const std::uint8_t> packet);

  std::uint16_t src_port() const { return src_port_; }
  std::uint16_t tx_id() const { return tx_id_; }
  bool armed() const { return armed_.load(); }

 private:
  void Run(const Context& ctx, const ProbeSender& sender);

  const connectip::IpAddress our_ip_;
  const StoreIfCurrent store_;
  const std::uint16_t src_port_;
  const std::uint16_t tx_id_;
  const std::string name_;
  std::atomic<int> resolver_{-1};  // index into ProbeResolvers(); -1 before the first attempt
  std::atomic<bool> armed_{false};
  Event done_;
  std::once_flag once_;
  std::mutex resolved_mu_;
  std::string resolved_;
  std::thread task_;
};

// A new source port (30000 to 59999) and transaction identifier.
std::pair<std::uint16_t, std::uint16_t> NewProbeIds();

// The outermost device of a session: passes reads on, and writes too unless
// the attached probe takes the packet as its reply.
class EgressProbeDevice final : public tunnel::TunnelDevice {
 public:
  explicit EgressProbeDevice(std::shared_ptr<tunnel::TunnelDevice> inner) : inner_(std::move(inner)) {}

  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override { return inner_->ReadPacket(buf); }
  Result<std::size_t> ReadWaitingPacket(std::span<std::uint8_t> buf) override {
    return inner_->ReadWaitingPacket(buf);
  }
  Error WritePacket(std::span<const std::uint8_t> packet) override;

  void Attach(std::shared_ptr<EgressProbe> probe);

 private:
  std::shared_ptr<tunnel::TunnelDevice> inner_;
  std::mutex mu_;
  std::shared_ptr<EgressProbe> probe_;
};

}  // namespace norvale::orvik::libtunnel
