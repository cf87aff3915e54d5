// Packets over HTTP datagrams, capsules on the stream, and the aborts the RFC
// asks for when a capsule is malformed.
#include "orvik/internal/connectip/ip_connection.h"

#include "base/log.h"
#include "orvik/internal/connectip/ip_packet.h"
#include "orvik/internal/connectip/packet_too_big.h"
#include "orvik/internal/http3/h3_error.h"
#include "orvik/internal/quic/connection.h"

namespace norvale::orvik::connectip {

// Carries IP packets as datagrams on one request stream while a background thread reads the
// capsules that arrive on it. That thread replaces the assigned addresses and routes under mu_,
// and the packet and query methods read them under a shared lock. Inbound packets are checked for
// form and for an assigned destination, and outbound ones for form alone. A malformed capsule
// records its reason in abort_ and aborts the stream, and ClosedError later hands that reason to
// callers.
bool IsClosed(const Error& err) { return Is(err, http3::ErrStreamClosed); }

IpConnection::IpConnection(std::shared_ptr<http3::RequestStream> stream)
    : stream_(std::move(stream)), ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // Started last, because the thread uses ctx_ at once.
  capsule_reader_ = std::thread([this] { ReadCapsules(); });
}

IpConnection::~IpConnection() { Close(); }

void IpConnection::Close() {
  cancel_();
  stream_->Close();
  std::lock_guard lock(close_mu_);
  // The join comes after the cancel and the stream close, which end the reader's wait. The lock
  // and joinable() let Close be called repeatedly or from several threads, and the id check keeps
  // the reader from joining itself.
  if (capsule_reader_.joinable() && capsule_reader_.get_id() != std::this_thread::get_id()) capsule_reader_.join();
}

void IpConnection::ReadCapsules() {
  for (;;) {
    Result<http3::Capsule> capsule = stream_->ReadCapsule(ctx_);
    // abort_ stays unset here, so ClosedError falls back to the stream's own error.
    if (!capsule.ok()) return;
    if (Error err = OnCapsule(*capsule)) {
      Logf("connect-ip: aborting the stream: {}", err);
      // Both causes are kept, so a caller can match the closed stream as well as the malformed
      // capsule.
      Error aborted = Error::WithCauses(fmt::format("{}: connect-ip stream aborted: {}", http3::ErrStreamClosed, err),
                                        {http3::ErrStreamClosed, err});
      {
        std::unique_lock lock(mu_);
        // Stored before the stream is aborted, so that a read or write which fails because of the
        // abort finds the reason.
        abort_ = aborted;
      }
      assigned_cv_.notify_all();
      // A malformed capsule makes the message malformed: a stream error that
      // resets both directions (RFC 9297 §3.3, RFC 9114 §4.1.2).
      stream_->Abort(http3::kH3MessageError, aborted);
      return;
    }
  }
}

Error IpConnection::OnCapsule(const http3::Capsule& capsule) {
  switch (capsule.type) {
    case kCapsuleAddressAssign: {
      auto parsed = ParseAddressAssign(capsule.payload);
      if (!parsed.ok()) return parsed.error();
      {
        std::unique_lock lock(mu_);
        // Each capsule replaces the whole list, and an empty one clears it. Parsing is done before
        // the lock is taken, so a malformed capsule leaves the old list in place.
        assigned_ = std::move(*parsed);
      }
      assigned_cv_.notify_all();
      return {};
    }
    case kCapsuleRouteAdvertisement: {
      auto parsed = ParseRouteAdvertisement(capsule.payload);
      if (!parsed.ok()) return parsed.error();
      std::unique_lock lock(mu_);
      routes_ = std::move(*parsed);
      return {};
    }
    default:
      return {};  // unknown capsule types are skipped
  }
}

Error IpConnection::ClosedError() {
  {
    std::shared_lock lock(mu_);
    if (abort_) return abort_;
  }
  // An error of another kind is wrapped, so that IsClosed holds for it too.
  if (Error err = stream_->Err()) return IsClosed(err) ? err : Error::WithCauses(err.text(), {http3::ErrStreamClosed, err});
  return Errorf("{}: connect-ip connection closed", http3::ErrStreamClosed);
}

bool IpConnection::DestinationAllowed(const IpAddress& dst, bool accept_any_while_unassigned) const {
  std::shared_lock lock(mu_);
  // An empty list means nothing is assigned yet or the last capsule cleared it; the caller chooses
  // what happens then.
  if (assigned_.empty()) return accept_any_while_unassigned;
  for (const AssignedAddress& a : assigned_)
    if (a.prefix.Contains(dst)) return true;
  return false;
}

Result<std::size_t> IpConnection::ReadPacket(std::span<std::uint8_t> buf, bool accept_any_while_unassigned) {
  for (;;) {
    // Close ends the stream, which wakes this wait.
    std::size_t whole = 0;
    Result<std::size_t> n = stream_->ReceiveDatagram(buf, &whole);
    if (!n.ok()) {
      if (ctx_.Done() || IsClosed(n.error())) return ClosedError();
      return n.error();
    }
    // whole is the datagram's full size, so a larger value than the buffer means the packet was
    // cut. It is counted and skipped, and the loop waits for the next one.
    if (whole > buf.size()) {
      dropped_inbound_.fetch_add(1);
      Logf("dropping proxied packet: {} bytes do not fit the {}-byte packet buffer", whole, buf.size());
      continue;
    }
    std::span<const std::uint8_t> packet = buf.first(*n);
    Result<PacketAddresses> addresses = CheckPacket(packet);
    if (!addresses.ok()) {
      dropped_inbound_.fetch_add(1);
      Logf("dropping proxied packet: {}", addresses.error());
      continue;
    }
    if (!DestinationAllowed(addresses->destination, accept_any_while_unassigned)) {
      dropped_inbound_.fetch_add(1);
      Logf("dropping proxied packet: destination {} is not an assigned address", addresses->destination.String());
      continue;
    }
    return *n;
  }
}

// A result of 0 leaves nothing to hand back, and a positive one is the length of the ICMP message
// written to icmp_out.
Result<std::size_t> IpConnection::WritePacket(std::span<const std::uint8_t> packet, std::span<std::uint8_t> icmp_out,
                                              bool more) {
  if (ctx_.Done()) return ClosedError();
  Result<PacketAddresses> addresses = CheckPacket(packet);
  if (!addresses.ok()) return addresses.error();
  Error err = stream_->SendDatagram(packet, more);
  if (!err) return std::size_t{0};
  if (Is(err, quic::ErrDatagramTooLarge)) {
    // Only a real limit is worth a "packet too big"; a limit of 0 means no
    // datagram can go at all, and the error says why.
    std::size_t max = stream_->MaxDatagramPayload();
    // With a limit of 1200, a 1400-byte packet gets the message. If the limit has since grown to
    // fit the packet, the send error is returned instead.
    if (max > 0 && packet.size() > max) return ComposePacketTooBig(packet, max, icmp_out);
    return err;
  }
  // A full queue counts as ordinary packet loss, so the caller sees success and only the counter
  // shows the drop.
  if (Is(err, quic::ErrDatagramQueueFull)) {
    dropped_queue_full_.fetch_add(1);
    return std::size_t{0};
  }
  if (IsClosed(err)) return ClosedError();
  return err;
}

std::vector<AssignedAddress> IpConnection::AssignedAddresses() const {
  std::shared_lock lock(mu_);
  return assigned_;
}

std::vector<IpAddressRange> IpConnection::Routes() const {
  std::shared_lock lock(mu_);
  return routes_;
}

bool IpConnection::WaitAssigned(const Context& ctx) const {
  Subscription sub = ctx.OnDone([this] {
    // Taking the lock first means the notification can't fall between the waiter's check of its
    // condition and its sleep, where it would be lost.
    std::unique_lock l(mu_);
    assigned_cv_.notify_all();
  });
  std::shared_lock lock(mu_);
  assigned_cv_.wait(lock, [&] { return !assigned_.empty() || abort_ || ctx.Done(); });
  // Addresses that are present win even if the wait ended through an abort or a finished context.
  return !assigned_.empty();
}

}  // namespace norvale::orvik::connectip
