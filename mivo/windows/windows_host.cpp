#include "mivo/windows/windows_host.h"

#include "mivo/windows/data_directory.h"
#include "mivo/windows/linux_clock.h"
#include "mivo/windows/memory_identity.h"
#include "mivo/windows/openssl_crypto.h"

namespace mivo::windows {
namespace {

// The library's own transport until its HTTP client lands: every request fails
// before anything is sent.
class UnavailableTransport final : public HttpTransport {
 public:
  TransportResult send(const HttpRequest&) override { return TransportFault{TransportFaultKind::failure, 0}; }
};

HostFailure host_failure(const DataDirectoryError& e) {
  switch (e.kind) {
    case DataDirectoryErrorKind::invalid_path: return HostFailure::invalid_argument;
    case DataDirectoryErrorKind::remote_path:
    case DataDirectoryErrorKind::redirected_path:
    case DataDirectoryErrorKind::not_a_directory:
    case DataDirectoryErrorKind::untrusted_owner:
    case DataDirectoryErrorKind::untrusted_acl:
    case DataDirectoryErrorKind::unsafe_ancestor: return HostFailure::unsafe_data_directory;
    case DataDirectoryErrorKind::locked: return HostFailure::locked;
    case DataDirectoryErrorKind::io: break;
  }
  return HostFailure::storage;
}

}  // namespace

HostTransports build_transports(const WindowsHostOptions& options) {
  HostTransports out;
  const PlainHttpPolicy main_policy =
      options.allow_insecure_loopback ? PlainHttpPolicy::loopback : PlainHttpPolicy::https_only;
  if (options.host_transport) {
    out.routes = std::make_shared<RouteObservations>();
    out.main = std::make_unique<CheckedTransport>(options.host_transport, main_policy, out.routes,
                                                  options.transport_clock);
    out.lookup = std::make_unique<CheckedTransport>(options.host_transport, PlainHttpPolicy::any_host, out.routes,
                                                    options.transport_clock);
  } else {
    out.main = std::make_unique<UnavailableTransport>();
    out.lookup = std::make_unique<UnavailableTransport>();
  }
  return out;
}

Checked<RuntimeHost, HostFailure> build_windows_host(WindowsHostOptions options) {
  Checked<DataDirectory, DataDirectoryError> directory = store_open_data_directory(options.data_directory, options.machine_scope);
  if (!directory) return host_failure(directory.failure());
  RuntimeHost host;
  host.crypto = builtin_host_crypto();
  host.clock = std::make_shared<LinuxHostClock>(host_read_boot_id());
  host.transport = build_transports(options).main;
  host.identity = std::make_unique<MemoryIdentity>(host.crypto);
  host.resources = std::make_shared<DataDirectory>(std::move(*directory));
  return host;
}

}  // namespace mivo::windows
