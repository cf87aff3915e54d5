// The engine's OpenVPN attempt (see engine_binding.h).
#include "internal/vpn/openvpn/engine_binding.h"

#include <net/if.h>

#include "internal/network/adapter_cache.h"
#include "internal/vpn/connect_timing.h"
#include "internal/vpn/dns_rule.h"
#include "internal/vpn/route_journal.h"
#include "internal/vpn/routes.h"
#include "platform/iphelper/ip_helper.h"
#include "platform/programs/program_files.h"

namespace norvale::vpn::openvpn {
namespace {

// Lets the attempt depend on the Timing interface alone: each call is handed on to the
// ConnectTiming held here.
class EngineTiming final : public Timing {
 public:
  explicit EngineTiming(std::string_view protocol) : timing_(std::string(protocol)) {}
  void mark(std::string_view step) override { timing_.mark(step); }
  std::string line(std::string_view result) const override { return timing_.line(result); }
  std::string failed(const Error& err) const override { return timing_.failed(err); }

 private:
  ConnectTiming timing_;
};

}  // namespace

// Either pointer may be null. That does not fail here but when the operation is called: the
// catalogue call returns an error without a provider, and preparing the endpoint route returns one
// without a store. The lambdas keep the raw pointers, so store and provider must live as long as
// the returned value is used.
OpenVPNDeps RealOpenVPNDeps(const store::Store* store, catalogue::Provider* provider) {
  OpenVPNDeps d;
  d.catalogue = [provider](const Context& ctx, bool bound) -> Result<std::vector<catalogue::Server>> {
    if (provider == nullptr) return Error::New("no relay catalogue");
    return provider->Catalogue(ctx, bound);
  };
  d.physicalAdapter = network::PhysicalAdapter;
  d.ownedAdapter = [](std::string_view name) -> Result<std::uint64_t> {
    auto luid = ownedAdapter(name);
    if (!luid.ok()) return luid.error();
    return static_cast<std::uint64_t>(*luid);
  };
  // The persistent TUN device that stands in for the TAP adapter.
  d.deviceName = [](std::uint64_t luid) -> Result<std::string> {
    // The name is found in two steps, from LUID to the interface's row and from the row's index to
    // its name. The interface can vanish in between, so the second step has its own error, taken
    // from errno.
    auto row = iphelper::SystemIpHelper().InterfaceEntry(luid);
    if (!row.ok()) return Errorf("find the OpenVPN adapter: {}", row.error());
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(row->index, name) == nullptr) return Error::Sys(errno, "find the OpenVPN adapter");
    return std::string(name);
  };
  d.setOwnedInterface = [](std::uint64_t luid, int mtu) {
    return setOwnedInterface(luid, static_cast<std::uint32_t>(mtu));
  };
  d.prepareEndpointRoute = [store](const Context& ctx, const std::string& ip, const network::Adapter& physical) {
    if (store == nullptr) return Error::New("no data directory");
    return prepareEndpointRoute(ctx, *store, iphelper::SystemIpHelper(), ip, physical);
  };
  d.recoverEndpointRoute = [store] { return RecoverEndpointRoute(store); };
  d.cleanupRoute = [](const Context& ctx, std::uint64_t luid) { return cleanupRoute(ctx, luid); };
  d.sendDNSThroughTunnel = [] { sendDNSThroughTunnel(); };
  d.newTiming = [](std::string_view protocol) -> std::unique_ptr<Timing> {
    return std::make_unique<EngineTiming>(protocol);
  };
  // Read once, when the dependencies are built, and not again for each attempt. It stays empty
  // without a store.
  d.dataDir = store != nullptr ? store->Directory() : std::string();
  d.programPath = [] { return platform::ProgramFile("openvpn\\openvpn.exe"); };
  return d;
}

std::function<Error(Engine&, const Context&, const store::Intent&, const store::Settings&,
                    const controller::ProgressFunc&)>
OpenVPNAttempt(OpenVPNDeps deps) {
  // The closure owns the dependencies and can be called repeatedly.
  return [deps = std::move(deps)](Engine& engine, const Context& ctx, const store::Intent& intent,
                                  const store::Settings& settings, const controller::ProgressFunc& update) {
    // Each call fills in its own copy, because the three protection callbacks below hold a
    // reference to this call's engine. Writing them into the shared `deps` would leave them
    // pointing at an engine that may be gone by the next call.
    OpenVPNDeps bound = deps;
    bound.protectAdapter = [&engine](std::uint64_t luid) { return engine.protectAdapter(luid); };
    bound.protectConnectedAdapter = [&engine](const Context& c, std::uint64_t luid) {
      return engine.protectConnectedAdapter(c, luid);
    };
    bound.cleanupProtection = [&engine] { return engine.cleanupProtection(); };
    return openVPN(bound, ctx, intent, settings, update);
  };
}

}  // namespace norvale::vpn::openvpn
