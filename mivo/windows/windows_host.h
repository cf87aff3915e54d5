// The host layer's composition root on this machine: from the start options it
// opens and locks the data directory, derives the installation key's name,
// picks the transports (the checking transports over the host's callback, or
// the library's own), and builds the crypto, clock, key provider, protector,
// platform and identity objects behind the runtime's host interfaces. A failed
// composition releases whatever it built, the data directory's lock last.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mivo/core/checked.h"
#include "mivo/core/platform/host/checked_transport.h"
#include "mivo/core/platform/host/raw_transport.h"
#include "mivo/core/host/secret_protector.h"
#include "mivo/core/runtime/host_interfaces.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/windows/data_directory.h"
#include "mivo/windows/device_facts.h"
#include "mivo/windows/key_name.h"
#include "mivo/windows/tpm_tbs.h"
#include "mivo/windows/windows_platform.h"

namespace mivo::windows {

struct WindowsHostOptions {
  std::shared_ptr<RawHttpTransport> host_transport;  // the host's callback, or none
  std::string data_directory;
  std::string app_key;
  SdkEnvironment environment = SdkEnvironment::production;
  bool machine_scope = false;
  bool allow_insecure_loopback = false;
  MonotonicNow transport_clock = steady_monotonic_now();
  // The normalized server origin the identity is bound to.
  std::string server_origin;
  // Sources this machine provides; tests replace them. Empty: the machine's.
  MachineGuidSource machine_guid;
  // The installation key's folder (the software keys, and the TPM's key blobs
  // and certificates below it); none: the scope's own, and without one the
  // composition fails with `key`.
  std::optional<std::string> key_folder;
  std::optional<std::string> protector_folder;  // the "dpapi_user" protector's key folder
  std::string tcti = std::string(kDefaultTcti);
  AddressResolver resolve;  // the platform's resolver when empty
};

// The statuses a failed composition gives: 1, 4, 8, 9 or 15.
enum class HostFailure : std::uint8_t { invalid_argument, locked, storage, key, unsafe_data_directory };

Checked<RuntimeHost, HostFailure> build_windows_host(WindowsHostOptions options);

// What the host record holds beyond the runtime's interfaces, kept in
// `RuntimeHost::resources`. The data directory is declared first, so its
// handles and the instance lock are released last.
struct WindowsHostResources {
  DataDirectory directory;
  std::string queue_path;  // the canonical directory + "/event_queue.sqlite3"
  OsFacts os_facts;
  std::shared_ptr<const KeyProvider> key_provider;
  std::shared_ptr<const SecretProtector> secret_protector;
  std::unique_ptr<WindowsPlatform> platform;
};

// The resources of a host that `build_windows_host` made.
const WindowsHostResources& windows_host_resources(const RuntimeHost& host);

// What the host layer lends to the parts that look things up on their own
// (the paid-evidence IP look-up): a checking transport over the same callback
// that allows plain HTTP to any host.
struct HostTransports {
  std::unique_ptr<HttpTransport> main;
  std::unique_ptr<HttpTransport> lookup;
  std::shared_ptr<RouteObservations> routes;  // none without a host callback
};

HostTransports build_transports(const WindowsHostOptions& options);

// Names through the platform's own DNS client, never the system resolver.
AddressResolver platform_address_resolver();

}  // namespace mivo::windows
