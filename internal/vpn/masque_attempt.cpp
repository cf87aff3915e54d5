// The MASQUE attempt (see masque_attempt.h). The attempt polls the session
// every 250 ms on the context's clock; nothing in the session calls back here.
#include "internal/vpn/masque_attempt.h"

#include <arpa/inet.h>

#include <mutex>
#include <optional>
#include <utility>

#include "base/json_value.h"
#include "base/log.h"
#include "base/sync.h"
#include "internal/network/adapter_cache.h"
#include "internal/network/dialer.h"
#include "internal/network/http/fetch.h"
#include "internal/service/store/store.h"
#include "internal/vpn/connect_timing.h"
#include "internal/vpn/engine.h"
#include "internal/vpn/routes.h"
#include "orvik/libtunnel/enroll.h"
#include "orvik/libtunnel/tunnel.h"

namespace norvale::vpn {

// The header's extern declaration gives this const object external linkage; without it, a const at
// namespace scope would stay local to this source file.
const Error ErrMasqueHandshakeTimedOut = Error::New("MASQUE handshake timed out");

namespace {

namespace lt = orvik::libtunnel;

const Error ErrNoDataDirectory = Error::New("MASQUE credentials: no data directory");
const Error ErrInvalidTunnelAddress = Error::New("invalid enrolled tunnel address");

// Both states go through here, so the name and protocol stay the same from the first update to the
// last. The country fields stay empty.
controller::Update MasqueUpdate(std::string state, std::int64_t in, std::int64_t out) {
  return {.state = std::move(state),
          .protocol = "masque",
          .country_code = {},
          .country_name = {},
          .server_name = "Fastest",
          .bytes_in = in,
          .bytes_out = out};
}

// The one member of the credentials document the engine reads.
struct EnrolledMembers {
  std::string ipv4;
};
void DescribeJson(json::Members& m, EnrolledMembers& e) { m.Field("ipv4", e.ipv4); }

// The "ipv4" member of the credentials document. The document holds the
// device's private key, so no error here quotes any of it.
Result<std::string> EnrolledAddress(std::string_view document) {
  auto doc = json::Parse(document);
  if (!doc.ok()) return Error::New("decode MASQUE credentials: not a JSON document");
  if (!doc->is_object()) return Error::New("decode MASQUE credentials: not a JSON object");
  // Read the way the session start reads the document: unknown members
  // ignored, the name matched without regard to case, the last match winning.
  EnrolledMembers members;
  // The decoder's own error is dropped in favour of fixed text. A document such as {"ipv4":7} ends
  // here.
  if (json::Decode(*doc, members, {.fold_case = true})) {
    return Error::New("decode MASQUE credentials: \"ipv4\" is not a string");
  }
  const std::string& address = members.ipv4;
  // Sixteen bytes fit the larger of the two families. The parsed bytes are never read; only the
  // verdict of inet_pton counts.
  unsigned char buf[16];
  // A missing member leaves the string empty, which neither family accepts, so it is reported like
  // a malformed address such as 172.16.0.256. An IPv6 address passes this check.
  if (inet_pton(AF_INET, address.c_str(), buf) != 1 && inet_pton(AF_INET6, address.c_str(), buf) != 1)
    return ErrInvalidTunnelAddress;
  return address;
}

// One run of the attempt. It keeps references to the engine, context, callback and operations, so
// all four must outlive it. The three flags at the end record how far it got, and CleanUp and the
// logging go by them.
class Attempt {
 public:
  Attempt(Engine& engine, const Context& ctx, const controller::ProgressFunc& update, const MasqueOps& ops)
      : engine_(engine), ctx_(ctx), update_(update), ops_(ops), timing_("masque", ctx.clock()) {}

  Error Run() {
    update_(MasqueUpdate("connecting", 0, 0));
    Error result = Connect();
    if (!result) result = Error::New("MASQUE session ended");  // never reached: the loop only ends with an error
    if (prepared_) result = CleanUp(result);
    // OnTick has already logged the timing line of a tunnel that came up, so each run logs exactly
    // one, and a later session end or clean-up error adds no failure line.
    if (!tunnel_up_) Logf("{}", timing_.failed(result));
    return result;
  }

 private:
  // Steps up to the protection of the new adapter; what fails closes what it
  // opened. From `prepared_` on, CleanUp undoes everything.
  Error Connect() {
    // Credentials come first: a failure here happens before any socket or adapter exists, so there
    // is nothing to undo.
    auto document = Credentials();
    if (!document.ok()) return document.error();
    auto address = EnrolledAddress(*document);
    if (!address.ok()) return address.error();
    timing_.mark("credentials");

    auto physical = ops_.physicalAdapter(ctx_);
    if (!physical.ok()) return physical.error();
    timing_.mark("physical");

    auto socket = ops_.listenUDP(*physical);
    if (!socket.ok()) return socket.error();
    socket_ = std::move(*socket);

    auto device = engine_.createMasqueDevice();
    if (!device.ok()) {
      // prepared_ is still false, so Run will not call CleanUp and this path must release the
      // socket itself.
      socket_.Reset();
      return device.error();
    }
    device_ = std::move(*device);
    timing_.mark("adapter");

    auto luid = Engine::deviceLUID(*device_);
    if (!luid.ok()) {
      CloseDeviceAndSocket();
      return luid.error();
    }
    luid_ = *luid;
    if (auto err = engine_.protectAdapter(luid_)) {
      CloseDeviceAndSocket();
      return err;
    }
    timing_.mark("protect");
    // Set as soon as the protection has accepted the adapter, and before the session starts, so
    // that a failed start also undoes the protection.
    prepared_ = true;

    // Release empties socket_ whether or not the start succeeds. The callee must close the
    // descriptor on failure, and CloseDeviceAndSocket later finds no socket to close.
    if (auto err = ops_.startDevice(*document, device_->Packets(), socket_.Release())) {
      // started_ stays false here, so CleanUp closes the device itself and does not wait for the
      // session.
      ops_.stop();
      return err;
    }
    started_ = true;
    return Poll(*address);
  }

  Result<std::string> Credentials() {
    auto loaded = ops_.loadCredentials();
    if (loaded.ok()) return loaded;
    // Only a missing file leads to enrolment. Any other load error ends the attempt, so
    // credentials that exist but cannot be read are not replaced by a new enrolment.
    if (!IsNotExist(loaded.error())) return Errorf("MASQUE enrollment: {}", loaded.error());
    auto client = ops_.newBoundClient(ctx_);
    if (!client.ok()) return client.error();
    // The lambda limits the life of the deadline: the 45 s cover the enrolment call alone, and the
    // context is cancelled before the save begins.
    Result<std::string> enrolled = [&] {
      auto [enroll_ctx, cancel] = WithTimeout(ctx_, kMasqueEnrollLimit);
      ScopedCancel end(cancel);
      return ops_.enroll(enroll_ctx, *client, kMasqueDeviceName, kMasqueLocale, kMasqueModel);
    }();
    // Runs before the result is checked, so a failed enrolment drops its idle connections too.
    client->CloseIdleConnections();
    if (!enrolled.ok()) return Errorf("MASQUE enrollment: {}", enrolled.error());
    // A failed save ends the attempt even though enrolment succeeded; it does not go on with
    // credentials it could not keep.
    if (auto err = ops_.saveCredentials(*enrolled)) return Errorf("MASQUE enrollment: {}", err);
    return enrolled;
  }

  // Waits for the handshake, sets the tunnel up and reports progress until
  // the session ends, the handshake time runs out or the context ends.
  Error Poll(const std::string& address) {
    Clock& clock = ctx_.clock();
    // The timer callback holds its own share of the event, so a callback that runs late does not
    // touch a destroyed object. The tick signal below is shared for the same reason.
    auto handshake = std::make_shared<Event>();
    auto handshake_timer = clock.AfterFunc(kMasqueHandshakeLimit, [handshake] { handshake->Set(); });
    Error result;
    while (!result) {
      auto tick = std::make_shared<Signal>();
      auto tick_timer = clock.AfterFunc(kMasquePollInterval, [tick] { tick->Raise(); });
      // Index 0 is the tick and 1 the handshake limit. Once the tunnel is up the limit is no
      // longer waited on, so a timer that fired during set-up cannot end a working session.
      int which = tunnel_up_ ? WaitAny(ctx_, {tick.get()}) : WaitAny(ctx_, {tick.get(), handshake.get()});
      tick_timer->Stop();
      if (which < 0 || ctx_.Done()) {  // an ended context wins over a tick that came with it
        result = ctx_.Err();
      } else if (which == 1) {
        // At 250 ms a tick, the 35 s limit leaves room for about 140 polls.
        result = ErrMasqueHandshakeTimedOut;
      } else {
        result = OnTick(address, *handshake_timer);
      }
    }
    handshake_timer->Stop();
    return result;
  }

  Error OnTick(const std::string& address, Timer& handshake_timer) {
    std::int32_t state = ops_.stateNow();
    if (state == lt::StateDisconnected || state == lt::StateError) {
      std::string last = ops_.lastError();
      if (last.empty()) return Error::New("MASQUE session ended");
      return Errorf("MASQUE session ended: {}", last);
    }
    // Any remaining state just waits for the next tick. This also holds after the tunnel came up:
    // no update is sent, and the session is not treated as ended.
    if (state != lt::StateConnected) return {};
    // Runs on the first connected tick. tunnel_up_ is set only after both steps succeed, so a
    // failed set-up still counts as a failed attempt in the log.
    if (!tunnel_up_) {
      timing_.mark("handshake");
      if (auto err = engine_.protectConnectedAdapter(ctx_, luid_)) return err;
      timing_.mark("protectConnected");
      if (auto err = ops_.setupRoute(ctx_, luid_, address)) return err;
      timing_.mark("setup");
      Logf("{}", timing_.line("connected"));
      tunnel_up_ = true;
      handshake_timer.Stop();
    }
    update_(MasqueUpdate("connected", ops_.bytesIn(), ops_.bytesOut()));
    return {};
  }

  // Returns the given result, or a clean-up error in its place. The limits hang on background
  // contexts because ctx_ may already have ended, which would cut the clean-up short.
  Error CleanUp(Error result) {
    Clock& clock = ctx_.clock();
    if (started_) {
      auto [stop_ctx, cancel] = WithTimeout(Context::Background(clock), kMasqueStopLimit);
      ScopedCancel end(cancel);
      // Returns early on purpose: a session that has not stopped may still be using the adapter,
      // so its routes and protection stay in place.
      if (auto err = ops_.stopAndWait(stop_ctx)) return Errorf("{}: {}", controller::ErrTunnelCleanupIncomplete, err);
    } else {
      CloseDeviceAndSocket();
    }
    {
      auto [route_ctx, cancel] = WithTimeout(Context::Background(clock), kMasqueRouteCleanupLimit);
      ScopedCancel end(cancel);
      // Also runs when the handshake never finished and no route was set up. A failure is kept but
      // does not skip the protection step, whose own error would replace it.
      if (auto err = ops_.cleanupRoute(route_ctx, luid_))
        result = Errorf("{}: {}", controller::ErrTunnelCleanupIncomplete, err);
    }
    if (auto err = engine_.cleanupProtection())
      result = Errorf("{}: {}", controller::ErrTunnelCleanupIncomplete, err);
    return result;
  }

  // A device closed twice is harmless; a socket handed to the session is no
  // longer ours and is left alone.
  void CloseDeviceAndSocket() {
    if (device_) (void)device_->Close();
    socket_.Reset();
  }

  Engine& engine_;
  const Context& ctx_;
  const controller::ProgressFunc& update_;
  const MasqueOps& ops_;
  ConnectTiming timing_;
  std::unique_ptr<TunDevice> device_;
  network::OwnedFd socket_;
  std::uint64_t luid_ = 0;
  bool prepared_ = false;
  bool started_ = false;
  bool tunnel_up_ = false;
};

}  // namespace

namespace {

std::mutex adjuster_mu;
// Callers hold adjuster_mu for as long as they use the returned reference.
MasqueOpsAdjuster& Adjuster() {
  static MasqueOpsAdjuster* adjust = new MasqueOpsAdjuster();  // lives for the process
  return *adjust;
}

}  // namespace

void SetMasqueOpsAdjusterForTesting(MasqueOpsAdjuster adjust) {
  std::lock_guard lock(adjuster_mu);
  Adjuster() = std::move(adjust);
}

// The lambdas keep the raw pointer, so the store must outlive the returned record and its copies.
MasqueOps RealMasqueOps(store::Store* store) {
  MasqueOps ops = {
      .loadCredentials = [store]() -> Result<std::string> {
        if (!store) return ErrNoDataDirectory;
        return store->LoadCredentials();
      },
      .saveCredentials = [store](std::string_view text) -> Error {
        if (!store) return ErrNoDataDirectory;
        return store->SaveCredentials(text);
      },
      .newBoundClient = [](const Context& ctx) { return network::NewClient(ctx, true); },
      .enroll = [](const Context& ctx, const network::Client& client, std::string_view name, std::string_view locale,
                   std::string_view model) { return lt::EnrollWithClient(ctx, client, name, locale, model); },
      .physicalAdapter = network::PhysicalAdapter,
      .listenUDP = network::ListenUDP,
      .startDevice =
          [](std::string_view document, std::shared_ptr<platform::tun::Device> tun, int udp_fd) -> Error {
        // The caller has already released the descriptor, so it is closed here through the local
        // owner.
        if (!tun) {
          network::OwnedFd owned(udp_fd);
          return Error::New("tunnel adapter cannot carry packets");
        }
        return lt::StartDevice(document, std::move(tun), udp_fd);
      },
      .stop = lt::Stop,
      .stopAndWait = lt::StopAndWait,
      .stateNow = lt::StateNow,
      .lastError = lt::LastError,
      .bytesIn = lt::BytesIn,
      .bytesOut = lt::BytesOut,
      .setupRoute = [](const Context& ctx, std::uint64_t luid,
                       std::string_view address) { return setupMasqueRoute(ctx, luid, address); },
      .cleanupRoute = [](const Context& ctx, std::uint64_t luid) { return cleanupRoute(ctx, luid); },
  };
  // Copied under the lock but called outside it, so an adjuster may itself call these functions
  // without deadlocking.
  MasqueOpsAdjuster adjust;
  {
    std::lock_guard lock(adjuster_mu);
    adjust = Adjuster();
  }
  if (adjust) adjust(ops);
  return ops;
}

Error masqueAttempt(Engine& engine, const Context& ctx, const controller::ProgressFunc& update,
                    const MasqueOps& ops) {
  return Attempt(engine, ctx, update, ops).Run();
}

}  // namespace norvale::vpn
