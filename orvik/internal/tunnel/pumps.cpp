// Moving packets between the device and the IP connection, and the texts a
// pump reports or logs on failure.
#include "orvik/internal/tunnel/pumps.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "orvik/internal/connectip/packet_too_big.h"

namespace norvale::orvik::tunnel {

void PumpReports::Report(Error err) {
  {
    std::lock_guard lock(mu_);
    if (errs_.size() >= 2) return;
    errs_.push_back(std::move(err));
  }
  cv_.notify_all();
}

Error PumpReports::WaitFirst(const Context& ctx) {
  Subscription sub = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !errs_.empty() || ctx.Done(); });
  return errs_.empty() ? Error() : errs_.front();
}

namespace {

void Finish(const PumpShared& s) {
  if (s.running->fetch_sub(1) == 1) s.finished->Set();
}

}  // namespace

void RunOutboundPump(const PumpShared& s) {
  pthread_setname_np(pthread_self(), "tunnel-out");
  // Room for the "packet too big" answer, made once.
  std::vector<std::uint8_t> icmp(connectip::kMaxPacketTooBig);
  // The packet being sent, and the one read while it was: that one was
  // already waiting.
  NetBuffer::Buffer buf = s.buffers->Get(), next = s.buffers->Get();
  std::size_t next_len = 0;
  for (;;) {
    if (s.conn_ctx.Done()) break;
    std::size_t len = 0;
    if (next_len > 0) {
      std::swap(buf, next);
      len = std::exchange(next_len, 0);
    } else {
      Result<std::size_t> n = [&] {
        std::lock_guard lock(*s.read_mu);
        return s.device->ReadPacket(buf);
      }();
      if (!n.ok()) {
        s.reports->Report(Errorf("failed to read from TUN device: {}", n.error()));
        break;
      }
      if (s.conn_ctx.Done()) break;
      // A packet longer than the buffer cannot arise at the interface MTU; a
      // short read is the whole packet.
      len = std::min(*n, buf.size());
    }
    // With another packet already waiting this one may wait for it, so that
    // they leave the socket together. A failed read here is the blocking
    // read's to report.
    Result<std::size_t> waiting = [&] {
      std::lock_guard lock(*s.read_mu);
      return s.device->ReadWaitingPacket(next);
    }();
    if (waiting.ok()) next_len = std::min(*waiting, next.size());
    Result<std::size_t> icmp_len = s.ip->WritePacket(std::span(buf).first(len), icmp, next_len > 0);
    if (!icmp_len.ok()) {
      if (connectip::IsClosed(icmp_len.error())) {
        s.reports->Report(Errorf("connection closed while writing to IP connection: {}", icmp_len.error()));
        break;
      }
      Logf("Error writing to IP connection: {}, continuing...", icmp_len.error());
      continue;
    }
    if (*icmp_len == 0) continue;
    if (Error err = s.device->WritePacket(std::span(icmp).first(*icmp_len))) {
      if (connectip::IsClosed(err)) {
        s.reports->Report(Errorf("connection closed while writing ICMP to TUN device: {}", err));
        break;
      }
      Logf("Error writing ICMP to TUN device: {}, continuing...", err);
    }
  }
  s.buffers->Put(std::move(buf));
  s.buffers->Put(std::move(next));
  Finish(s);
}

void RunInboundPump(const PumpShared& s) {
  pthread_setname_np(pthread_self(), "tunnel-in");
  NetBuffer::Buffer buf = s.buffers->Get();
  // A failure that repeats at once must not spin: back off while it lasts.
  constexpr Duration kFirstBackoff = 1ms, kMaxBackoff = 100ms;
  Duration backoff = kFirstBackoff;
  for (;;) {
    Result<std::size_t> n = s.ip->ReadPacket(buf, true);
    if (!n.ok()) {
      if (connectip::IsClosed(n.error())) {
        s.reports->Report(Errorf("connection closed while reading from IP connection: {}", n.error()));
        break;
      }
      Logf("Error reading from IP connection: {}, continuing...", n.error());
      s.conn_ctx.Sleep(backoff);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    backoff = kFirstBackoff;
    if (Error err = s.device->WritePacket(std::span(buf).first(*n))) {
      s.reports->Report(Errorf("failed to write to TUN device: {}", err));
      break;
    }
  }
  s.buffers->Put(std::move(buf));
  Finish(s);
}

}  // namespace norvale::orvik::tunnel
