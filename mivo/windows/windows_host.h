// The host layer's composition root on this machine: from the start options it
// opens and locks the data directory, picks the transport (the checking
// transport over the host's callback, or the library's own, which cannot send
// until the HTTP client lands) and builds the crypto, clock and identity objects
// behind the runtime's host interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mivo/core/checked.h"
#include "mivo/core/platform/host/checked_transport.h"
#include "mivo/core/platform/host/raw_transport.h"
#include "mivo/core/runtime/host_interfaces.h"
#include "mivo/core/wire/enumerations.h"

namespace mivo::windows {

struct WindowsHostOptions {
  std::shared_ptr<RawHttpTransport> host_transport;  // the host's callback, or none
  std::string data_directory;
  std::string app_key;
  SdkEnvironment environment = SdkEnvironment::production;
  bool machine_scope = false;
  bool allow_insecure_loopback = false;
  MonotonicNow transport_clock = steady_monotonic_now();
};

// The statuses a failed composition gives: 1, 4, 8, 9 or 15.
enum class HostFailure : std::uint8_t { invalid_argument, locked, storage, key, unsafe_data_directory };

Checked<RuntimeHost, HostFailure> build_windows_host(WindowsHostOptions options);

// What the host layer lends to the parts that look things up on their own
// (the paid-evidence IP look-up): a checking transport over the same callback
// that allows plain HTTP to any host.
struct HostTransports {
  std::unique_ptr<HttpTransport> main;
  std::unique_ptr<HttpTransport> lookup;
  std::shared_ptr<RouteObservations> routes;  // none without a host callback
};

HostTransports build_transports(const WindowsHostOptions& options);

}  // namespace mivo::windows
