// The client's IP connection over a CONNECT-IP request stream (RFC 9484): IP
// packets travel as HTTP datagrams, and capsules on the stream tell the client
// its addresses and routes. Any number of threads may write packets while one
// reads; Close from any thread wakes a blocked reader. Once the stream ends or
// is aborted, every read and write fails with an error that wraps
// http3::ErrStreamClosed (see IsClosed).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orvik/internal/connectip/capsules.h"
#include "orvik/internal/http3/request_stream.h"

namespace norvale::orvik::connectip {

// True when `err` says the connection has ended, as opposed to a failure of
// one packet.
bool IsClosed(const Error& err);

class IpConnection {
 public:
  // Takes the stream of an accepted CONNECT-IP request and starts reading its
  // capsules.
  explicit IpConnection(std::shared_ptr<http3::RequestStream> stream);
  ~IpConnection();
  IpConnection(const IpConnection&) = delete;
  IpConnection& operator=(const IpConnection&) = delete;

  // Reads the next packet that passes the checks into `buf` and returns its
  // length. Packets that fail are logged as dropped and skipped. With
  // `accept_any_while_unassigned`, any destination passes until the server has
  // assigned an address.
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf, bool accept_any_while_unassigned);

  // Sends one packet. A packet larger than a datagram can carry is not sent:
  // the "packet too big" message for it is written into `icmp_out` (at least
  // kMaxPacketTooBig bytes) and its length returned, for the caller to deliver
  // locally; otherwise 0. A packet that finds the send queue full is dropped
  // and counted, not reported. `more` says another packet follows at once:
  // this one may wait for it, and they leave together.
  Result<std::size_t> WritePacket(std::span<const std::uint8_t> packet, std::span<std::uint8_t> icmp_out,
                                  bool more = false);

  // Ends the stream and stops the capsule reader. Any thread, any number of times.
  void Close();

  std::vector<AssignedAddress> AssignedAddresses() const;
  std::vector<IpAddressRange> Routes() const;
  // Waits until the server has assigned at least one address.
  bool WaitAssigned(const Context& ctx) const;

  std::uint64_t dropped_inbound() const { return dropped_inbound_.load(); }
  std::uint64_t dropped_send_queue_full() const { return dropped_queue_full_.load(); }

 private:
  void ReadCapsules();
  Error OnCapsule(const http3::Capsule& capsule);
  Error ClosedError();
  bool DestinationAllowed(const IpAddress& dst, bool accept_any_while_unassigned) const;

  std::shared_ptr<http3::RequestStream> stream_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::shared_mutex mu_;
  mutable std::condition_variable_any assigned_cv_;
  std::vector<AssignedAddress> assigned_;
  std::vector<IpAddressRange> routes_;
  Error abort_;  // why the client aborted the stream

  std::atomic<std::uint64_t> dropped_inbound_{0};
  std::atomic<std::uint64_t> dropped_queue_full_{0};

  std::mutex close_mu_;
  std::thread capsule_reader_;
};

}  // namespace norvale::orvik::connectip
