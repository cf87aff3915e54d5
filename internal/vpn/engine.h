// The connection engine: runs one connection attempt at a time for the
// controller (MASQUE first in the mode "fastest", OpenVPN otherwise and as the
// fallback) and owns the leak-protection policy, which filter set is in force
// for each combination of tunnel state, kill switch and wanted connection.
//
// Six collaborators are reached through one record of replaceable function
// values, each holding the real operation unless a test puts a double in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "internal/network/adapter.h"
#include "internal/service/controller/engine.h"
#include "internal/vpn/route_journal.h"
#include "internal/vpn/routes.h"
#include "internal/vpn/tun_device.h"

namespace norvale::store {
class Store;
}

namespace norvale::vpn {

class Engine;

// "Norvale MASQUE", {fcd93978-5872-4417-8223-5e76be1c9873}, MTU 1200.
inline constexpr std::string_view kMasqueAdapterName = "Norvale MASQUE";
inline constexpr platform::wfp::Guid kMasqueAdapterGuid = {
    0xfcd93978, 0x5872, 0x4417, {0x82, 0x23, 0x5e, 0x76, 0xbe, 0x1c, 0x98, 0x73}};
inline constexpr int kMasqueMtu = 1200;

struct EngineDeps {
  std::function<Error(std::uint64_t luid)> applyProtection;
  std::function<Error()> clearProtection;
  TunConstructor createTun;
  std::function<Result<network::Adapter>(const Context&)> physicalAdapter;
  std::function<Error(Engine&, const Context&, const controller::ProgressFunc&)> masque;
  std::function<Error(Engine&, const Context&, const store::Intent&, const store::Settings&,
                      const controller::ProgressFunc&)>
      openVPN;
};

// The real operations.
EngineDeps RealEngineDeps();

// What `Recover` runs: the endpoint route's recovery and the owned adapters'
// route clean-up on the machine, unless a test puts doubles in.
struct RecoveryOps {
  std::function<Error(store::Store*)> recoverEndpointRoute = [](store::Store* s) { return RecoverEndpointRoute(s); };
  std::function<Error(const Context&)> cleanupOwnedRoutes = [](const Context& ctx) { return CleanupOwnedRoutes(ctx); };
};

class Engine final : public controller::Engine,
                     public controller::Preparer,
                     public controller::Recoverer,
                     public controller::Idler {
 public:
  explicit Engine(store::Store* store, EngineDeps deps = RealEngineDeps(), RecoveryOps recovery = {});

  Error Run(const Context& ctx, const store::Intent& intent, const store::Settings& settings,
            const controller::ProgressFunc& update) override;
  Error Prepare(const store::Persistent& state) override;
  Error Recover(const Context& ctx) override;
  Error Idle() override { return cleanupProtection(); }

  // The attempts' protection operations.
  Error protectAdapter(std::uint64_t luid);
  Error protectConnectedAdapter(const Context& ctx, std::uint64_t luid);
  Error cleanupProtection();

  // The OpenVPN attempt's host route to its server through the physical
  // adapter (route_journal.h), journalled in the engine's store.
  Error prepareEndpointRoute(const Context& ctx, std::string_view server_ip, const network::Adapter& physical);

  // The MASQUE attempt's device operations.
  Result<std::unique_ptr<TunDevice>> createMasqueDevice();
  static Result<std::uint64_t> deviceLUID(const TunDevice& device);

  store::Store* store() const { return store_; }

  // The four protection fields, for tests.
  struct ProtectionState {
    std::uint64_t current_luid = 0;
    bool connected = false;
    bool desired = false;
    bool kill = false;
    bool operator==(const ProtectionState&) const = default;
  };
  ProtectionState protectionStateForTest();
  // True when the protection lock could be taken (and was released) now.
  bool TryLockProtectionForTest();

 private:
  store::Store* store_;
  EngineDeps deps_;
  RecoveryOps recovery_;
  std::mutex protection_mu_;  // guards the four fields below and every filter change
  std::uint64_t current_luid_ = 0;
  bool connected_ = false;
  bool desired_ = false;
  bool kill_ = false;
};

// A connection is wanted: set-up complete, a connection desired and the
// remote configuration's "a" the boolean true.
bool connectionWanted(const store::Persistent& state);

}  // namespace norvale::vpn
