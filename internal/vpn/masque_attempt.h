// The MASQUE connection attempt: credentials (enrolling a device when none are
// stored), the tunnel adapter and a UDP socket on the physical adapter, the
// protection for the new adapter, the session with its 35 s handshake, then
// the tunnel's interface, routes and DNS, and "connected" progress every
// 250 ms until the session ends. Every way out takes all of it down again in
// one order: session (or device and socket), routes and DNS, filters. A
// clean-up that cannot finish wraps ErrTunnelCleanupIncomplete.
//
// The session facade is process-wide, so the attempt reaches it, the store,
// enrolment, the socket and the route operations through one record of
// replaceable functions; tests put doubles in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/network/adapter.h"
#include "internal/network/http/client.h"
#include "internal/network/owned_fd.h"
#include "internal/service/controller/engine.h"

namespace norvale::platform::tun {
class Device;
}
namespace norvale::store {
class Store;
}

namespace norvale::vpn {

class Engine;

inline constexpr Duration kMasqueEnrollLimit = 45s;
inline constexpr Duration kMasqueHandshakeLimit = 35s;
inline constexpr Duration kMasquePollInterval = 250ms;
inline constexpr Duration kMasqueStopLimit = 15s;
inline constexpr Duration kMasqueRouteCleanupLimit = 20s;

// The device name, locale and model a new MASQUE device is enrolled with.
inline constexpr std::string_view kMasqueDeviceName = "Norvale Windows";
inline constexpr std::string_view kMasqueLocale = "en_US";
inline constexpr std::string_view kMasqueModel = "PC";

struct MasqueOps {
  // The data directory's credentials; a missing file is the not-exist error.
  std::function<Result<std::string>()> loadCredentials;
  std::function<Error(std::string_view)> saveCredentials;
  // The HTTP client bound to the physical adapter, and enrolment with it.
  std::function<Result<network::Client>(const Context&)> newBoundClient;
  std::function<Result<std::string>(const Context&, const network::Client&, std::string_view name,
                                    std::string_view locale, std::string_view model)>
      enroll;
  std::function<Result<network::Adapter>(const Context&)> physicalAdapter;
  std::function<Result<network::OwnedFd>(const network::Adapter&)> listenUDP;
  // The session facade. startDevice owns the socket from the call on.
  std::function<Error(std::string_view document, std::shared_ptr<platform::tun::Device> tun, int udp_fd)>
      startDevice;
  std::function<void()> stop;
  std::function<Error(const Context&)> stopAndWait;
  std::function<std::int32_t()> stateNow;
  std::function<std::string()> lastError;
  std::function<std::int64_t()> bytesIn;
  std::function<std::int64_t()> bytesOut;
  // The tunnel's interface, routes and DNS (routes.h).
  std::function<Error(const Context&, std::uint64_t luid, std::string_view address)> setupRoute;
  std::function<Error(const Context&, std::uint64_t luid)> cleanupRoute;
};

// The real operations, with the credentials in `store` (none: every load and
// save fails).
MasqueOps RealMasqueOps(store::Store* store);

// Test programs only: a function that RealMasqueOps hands every record it
// builds to before returning it, so that a test build of the service can point
// enrolment and the session at its stand-ins. Empty (the default): no change.
using MasqueOpsAdjuster = std::function<void(MasqueOps&)>;
void SetMasqueOpsAdjusterForTesting(MasqueOpsAdjuster adjust);

// Runs one MASQUE attempt for `engine`; never returns an empty error.
Error masqueAttempt(Engine& engine, const Context& ctx, const controller::ProgressFunc& update,
                    const MasqueOps& ops);

// "MASQUE handshake timed out".
extern const Error ErrMasqueHandshakeTimedOut;

}  // namespace norvale::vpn
