// The connection engine (see engine.h): the attempt's protocol choice and the
// protection policy under `protection_mu_`. The update callback is never
// called while that lock is held.
#include "internal/vpn/engine.h"

#include "internal/network/adapter_cache.h"
#include "internal/vpn/masque_attempt.h"
#include "internal/vpn/protection.h"
#include "platform/iphelper/ip_helper.h"
#include "platform/tun/tun_device.h"

namespace norvale::vpn {

namespace {

const Error ErrOpenVpnUnavailable = Error::New("OpenVPN is not available in this build");

// The MASQUE adapter: a TUN device whose friendly name is the adapter's name.
// The requested GUID has no meaning for this machine's TUN driver. Dropping
// this record does not close the device: a session that could not be stopped
// keeps it (and the adapter) until the session lets go of it.
class MasqueTun final : public TunDevice, public LuidReporter {
 public:
  MasqueTun(std::shared_ptr<platform::tun::TunDevice> device, std::uint64_t luid)
      : device_(std::move(device)), luid_(luid) {}
  Error Close() override { return device_->Close(); }
  std::shared_ptr<platform::tun::Device> Packets() override { return device_; }
  std::uint64_t LUID() const override { return luid_; }

 private:
  std::shared_ptr<platform::tun::TunDevice> device_;
  std::uint64_t luid_;
};

// Creates the device and then looks up its LUID, the value the filter changes take to name the
// tunnel. Both failures carry the same prefix, and a device whose LUID cannot be read is closed
// before the error returns.
Result<std::unique_ptr<TunDevice>> CreateTun(std::string_view name, const platform::wfp::Guid&, int mtu) {
  auto device = platform::tun::TunDevice::Create({.name = "nvtun%d", .alias = std::string(name), .mtu = mtu});
  if (!device.ok()) return Errorf("create tunnel adapter: {}", device.error());
  auto luid = iphelper::SystemIpHelper().LuidFromIndex(static_cast<std::uint32_t>((*device)->index()));
  if (!luid.ok()) {
    (void)(*device)->Close();
    return Errorf("create tunnel adapter: {}", luid.error());
  }
  return std::unique_ptr<TunDevice>(std::make_unique<MasqueTun>(std::move(*device), *luid));
}

}  // namespace

EngineDeps RealEngineDeps() {
  return {
      .applyProtection = ApplyProtection,
      .clearProtection = ClearProtection,
      .createTun = CreateTun,
      .physicalAdapter = network::PhysicalAdapter,
      .masque =
          [](Engine& engine, const Context& ctx, const controller::ProgressFunc& update) {
            // The operations are built for each attempt from the engine's store, so the record
            // itself holds no store and can be made before an engine exists.
            return masqueAttempt(engine, ctx, update, RealMasqueOps(engine.store()));
          },
      .openVPN = [](Engine&, const Context&, const store::Intent&, const store::Settings&,
                    const controller::ProgressFunc&) { return ErrOpenVpnUnavailable; },
  };
}

bool connectionWanted(const store::Persistent& state) {
  if (!state.setup_complete || !state.desired_connected) return false;
  auto it = state.config.find("a");
  // The type test must come before the read: the text "true" or the number 1 counts as not wanted,
  // as does a missing key.
  return it != state.config.end() && it->second.is_boolean() && it->second.get<bool>();
}

Engine::Engine(store::Store* store, EngineDeps deps, RecoveryOps recovery)
    : store_(store), deps_(std::move(deps)), recovery_(std::move(recovery)) {}

Error Engine::Run(const Context& ctx, const store::Intent& intent, const store::Settings& settings,
                  const controller::ProgressFunc& update) {
  // Cancellation is tested before the adapter look-up, so a cancelled attempt reports the
  // cancellation even when there is no network either.
  if (auto err = ctx.Err()) return err;
  if (auto adapter = deps_.physicalAdapter(ctx); !adapter.ok())
    return Errorf("no physical network: {}", adapter.error());
  // In the mode "fastest" an empty protocol or "masque" tries MASQUE first; "openvpn" skips it.
  if (intent.mode == "fastest" && intent.protocol != "openvpn") {
    bool saw_connected = false;
    // Forwards each update and remembers whether the tunnel came up. It refers to locals of this
    // call, so it must not be used after the attempt returns.
    controller::ProgressFunc watch = [&](const controller::Update& u) {
      if (u.state == "connected") saw_connected = true;
      update(u);
    };
    Error err = deps_.masque(*this, ctx, watch);
    // Falls back only when MASQUE failed before connecting, and its error is then dropped in
    // favour of OpenVPN's result. A cancelled attempt, a tunnel that was up and then ended, or a
    // tunnel not fully cleaned up returns MASQUE's own error, so no second protocol starts.
    if (ctx.Done() || saw_connected || Is(err, controller::ErrTunnelCleanupIncomplete)) return err;
  }
  return deps_.openVPN(*this, ctx, intent, settings, update);
}

Error Engine::Prepare(const store::Persistent& state) {
  bool wanted = connectionWanted(state);
  bool kill = state.settings.kill_switch;
  std::lock_guard lock(protection_mu_);
  Error err;
  if (wanted && kill) {
    // The LUID is 0 while no adapter is held. With one held its LUID is passed again, so a
    // settings change keeps the tunnel's permit.
    err = deps_.applyProtection(current_luid_);
  } else if (wanted && !connected_) {
    err = deps_.clearProtection();
  }
  // Wanted with the tunnel up and the kill switch off, or not wanted: the
  // filters stay; the attempt's clean-up or Idle lifts them.
  if (err) return err;
  // Stored only after the filter change succeeded: on failure the fields still describe the policy
  // in force before.
  desired_ = wanted;
  kill_ = kill;
  return {};
}

Error Engine::Recover(const Context& ctx) {
  // The journalled endpoint route goes first, and its failure returns before the owned adapters'
  // routes are touched.
  if (auto err = recovery_.recoverEndpointRoute(store_)) return err;
  return recovery_.cleanupOwnedRoutes(ctx);
}

Error Engine::prepareEndpointRoute(const Context& ctx, std::string_view server_ip, const network::Adapter& physical) {
  if (!store_) return Error::New("prepare endpoint route: no data directory");
  return vpn::prepareEndpointRoute(ctx, *store_, iphelper::SystemIpHelper(), server_ip, physical);
}

Error Engine::protectAdapter(std::uint64_t luid) {
  std::lock_guard lock(protection_mu_);
  // Before the tunnel is connected, filters are applied only with the kill switch on and a
  // connection wanted; otherwise they are cleared.
  Error err = kill_ && desired_ ? deps_.applyProtection(luid) : deps_.clearProtection();
  if (err) return err;
  current_luid_ = luid;
  connected_ = false;
  return {};
}

Error Engine::protectConnectedAdapter(const Context& ctx, std::uint64_t luid) {
  if (auto err = ctx.Err()) return err;
  std::lock_guard lock(protection_mu_);
  // Prepare may have withdrawn the wish, or another adapter may have replaced this one, since the
  // attempt called protectAdapter. The test for 0 is needed because the current LUID is also 0
  // when no adapter is held, and the two would match.
  if (!desired_ || luid == 0 || luid != current_luid_) return ErrCanceled;
  // The kill switch is not consulted: a connected tunnel gets the filters with it off too.
  if (auto err = deps_.applyProtection(luid)) return Errorf("protect connected tunnel: {}", err);
  connected_ = true;
  // A cancellation that arrived while the filters were changing is reported here, with the
  // connected state already set; cleanupProtection resets it.
  return ctx.Err();
}

Error Engine::cleanupProtection() {
  std::lock_guard lock(protection_mu_);
  // The adapter is forgotten before the filter change, so these two fields are reset even when
  // that change fails.
  current_luid_ = 0;
  connected_ = false;
  // LUID 0 applies the set with no tunnel, which keeps the kill switch in force between attempts.
  return kill_ && desired_ ? deps_.applyProtection(0) : deps_.clearProtection();
}

Result<std::unique_ptr<TunDevice>> Engine::createMasqueDevice() {
  return deps_.createTun(kMasqueAdapterName, kMasqueAdapterGuid, kMasqueMtu);
}

Result<std::uint64_t> Engine::deviceLUID(const TunDevice& device) {
  // A device that does not report a LUID is treated like one that reports 0, since 0 stands for
  // "no adapter" in the protection state.
  const auto* reporter = dynamic_cast<const LuidReporter*>(&device);
  std::uint64_t luid = reporter ? reporter->LUID() : 0;
  if (luid == 0) return Error::New("tunnel adapter has no LUID");
  return luid;
}

Engine::ProtectionState Engine::protectionStateForTest() {
  std::lock_guard lock(protection_mu_);
  return {.current_luid = current_luid_, .connected = connected_, .desired = desired_, .kill = kill_};
}

bool Engine::TryLockProtectionForTest() {
  if (!protection_mu_.try_lock()) return false;
  protection_mu_.unlock();
  return true;
}

}  // namespace norvale::vpn
