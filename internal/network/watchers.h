// The two network watchers of the service. The connectivity watcher reports
// each new connectivity level once (the service tells analytics whether the
// machine is online). The default-route watcher notices a new IPv4 default
// route on an adapter that is not the product's own, invalidates the
// physical-adapter cache at once and calls back, which wakes a connection loop
// waiting to retry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/result.h"
#include "internal/network/connectivity.h"
#include "platform/iphelper/connectivity_hint.h"
#include "platform/iphelper/ip_helper.h"

namespace norvale::network {

// Called once, when the service stops.
using StopFunc = std::function<void()>;

// Reads the level at once and again whenever the source signals a change;
// calls `callback` on the watcher's own thread for the first reading and for
// every reading that differs from the last one reported. A failed reading
// reports nothing. No callback starts after stop returns.
Result<StopFunc> WatchConnectivity(std::function<void(Connectivity)> callback,
                                   iphelper::ConnectivityHintSource& source);
Result<StopFunc> WatchConnectivity(std::function<void(Connectivity)> callback);

// The source's change notification for the watcher registered as `id`: asks
// it to read again (a request while one is pending is dropped).
void onHintChange(std::uintptr_t id);

// On every added IPv4 default route whose interface can be read and is not a
// product adapter: raises `generation` by one, then calls `callback` (on a
// notification thread; it must be safe from any thread). Lost notifications
// raise the generation only.
Result<StopFunc> WatchDefaultRoutes(std::function<void()> callback, iphelper::IpHelper& ip,
                                    std::atomic<std::uint64_t>& generation);
Result<StopFunc> WatchDefaultRoutes(std::function<void()> callback);

}  // namespace norvale::network

namespace norvale::network {

// WatchConnectivity for the service run: a watcher that cannot start is logged
// as "watch connectivity: <error>" and the service runs without it (the
// returned stop then does nothing).
StopFunc StartConnectivityWatcher(std::function<void(Connectivity)> callback,
                                  iphelper::ConnectivityHintSource& source);

}  // namespace norvale::network
