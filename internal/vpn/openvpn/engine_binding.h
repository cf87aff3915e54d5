// The engine's OpenVPN attempt: the attempt's dependencies wired to the
// machine's operations (catalogue, physical adapter, owned adapter, routes,
// endpoint journal, DNS rule, connect timing, the program's folder), and the
// engine's own protection operations filled in for each call, in the shape of
// the engine's `openVPN` collaborator.
#pragma once

#include <functional>

#include "internal/service/catalogue/provider.h"
#include "internal/service/store/store.h"
#include "internal/vpn/engine.h"
#include "internal/vpn/openvpn/attempt.h"

namespace norvale::vpn::openvpn {

// The real operations for an engine whose store is `store` and whose
// catalogue comes from `provider` (both outlive the attempts).
OpenVPNDeps RealOpenVPNDeps(const store::Store* store, catalogue::Provider* provider);

std::function<Error(Engine&, const Context&, const store::Intent&, const store::Settings&,
                    const controller::ProgressFunc&)>
OpenVPNAttempt(OpenVPNDeps deps);

}  // namespace norvale::vpn::openvpn
