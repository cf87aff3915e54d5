/*
 * Builds a runtime host in one pass. The data directory is opened first, because its path goes
 * into the key name and a failure there ends the build before anything else is made. The key name,
 * transports and key folders follow, and from them come the key stores, the provider, the attestor
 * and the platform. One key provider serves attestation, identity and the host record. The
 * directory is moved into that record near the end, so whatever needs its document store or
 * descriptor takes it before then. An early return gives a HostFailure and destroys what the
 * locals hold.
 */
#include "mivo/windows/windows_host.h"

#include "mivo/windows/data_directory.h"
#include "mivo/windows/key.h"
#include "mivo/windows/queue_files.h"
#include "mivo/windows/software_key_storage.h"
#include "mivo/windows/stored_identity.h"
#include "mivo/windows/tpm_key_storage.h"
#include "mivo/windows/tpm_pcp.h"
#include "mivo/windows/user_protector.h"
#include "mivo/windows/winhttp_transport.h"
#include "platform/sysinfo/local_machine_facts.h"
#include "internal/network/resolvers.h"
#include "mivo/windows/linux_clock.h"
#include "mivo/windows/openssl_crypto.h"

namespace mivo::windows {
namespace {

// Used for the full queue path and again, relative to the directory's descriptor, when the queue
// files are removed, so both name the same file.
constexpr std::string_view kQueueFileName = "event_queue.sqlite3";

// Folds the directory's error kinds into host statuses: a malformed path is the caller's mistake,
// while kinds about where the path leads or who controls it share one status. For example,
// redirected_path and untrusted_owner both give unsafe_data_directory, so the exact kind is lost
// here.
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
    // Leaves the switch for the storage status below. With no default label, a compiler can warn
    // when a new kind lacks a case.
    case DataDirectoryErrorKind::io: break;
  }
  return HostFailure::storage;
}

}  // namespace

AddressResolver platform_address_resolver() {
  // The service's own DNS client towards the public resolver (a build setting,
  // empty in the default build, so names then resolve to nothing); address
  // literals need no query.
  auto resolve = std::make_shared<norvale::network::Resolver>(norvale::network::PublicResolverOnly());
  // The lambda owns the client through the captured shared_ptr, so copies of the returned function
  // share one client, which lives as long as the last copy.
  return [resolve](std::string_view host) -> std::vector<std::string> {
    if (auto literal = literal_addresses_only(host); !literal.empty()) return literal;
    auto [ctx, cancel] = norvale::WithTimeout(norvale::Context::Background(), std::chrono::seconds(10));
    auto addresses = (*resolve)(ctx, host);
    cancel();
    // A failed lookup looks to the caller just like a name without addresses: an empty list, with
    // the error dropped.
    if (!addresses.ok()) return {};
    return *addresses;
  };
}

HostTransports build_transports(const WindowsHostOptions& options) {
  HostTransports out;
  const PlainHttpPolicy main_policy =
      options.allow_insecure_loopback ? PlainHttpPolicy::loopback : PlainHttpPolicy::https_only;
  if (options.host_transport) {
    // Both checking transports get this one record, and build_windows_host hands it to the
    // platform as its interface list. On the other branch it stays null, and the platform then has
    // no interface list.
    out.routes = std::make_shared<RouteObservations>();
    out.main = std::make_unique<CheckedTransport>(options.host_transport, main_policy, out.routes,
                                                  options.transport_clock);
    out.lookup = std::make_unique<CheckedTransport>(options.host_transport, PlainHttpPolicy::any_host, out.routes,
                                                    options.transport_clock);
  } else {
    // Chosen once and copied into both transports, so a resolver given in the options replaces the
    // DNS client for both.
    const AddressResolver resolve = options.resolve ? options.resolve : platform_address_resolver();
    out.main = std::make_unique<WinHttpTransport>(main_policy, std::string(), resolve);
    out.lookup = std::make_unique<WinHttpTransport>(PlainHttpPolicy::any_host, std::string(), resolve);
  }
  return out;
}

Checked<RuntimeHost, HostFailure> build_windows_host(WindowsHostOptions options) {
  // 1. The data directory and its lock; every later failure releases it again.
  Checked<DataDirectory, DataDirectoryError> directory = store_open_data_directory(options.data_directory, options.machine_scope);
  if (!directory) return host_failure(directory.failure());
  const std::shared_ptr<const HostCrypto> crypto = builtin_host_crypto();
  // 2. The installation key's name.
  const MachineGuidSource machine_guid = options.machine_guid ? options.machine_guid : machine_guid_source();
  Checked<std::string, KeyNameFailure> key_name =
      key_derive_installation_key_name(*crypto, options.app_key, options.environment, directory->path(),
                                       options.machine_scope, machine_guid);
  // An unreadable machine GUID is a condition of the machine and becomes a key failure. Other
  // derivation failures, such as an empty app key, are blamed on the arguments.
  if (!key_name) {
    return key_name.failure() == KeyNameFailure::machine_guid_unreadable ? HostFailure::key
                                                                        : HostFailure::invalid_argument;
  }
  // 3. The queue path.
  std::string queue_path = directory->path() + "/" + std::string(kQueueFileName);
  // 4. Transports and the platform.
  HostTransports transports = build_transports(options);
  auto local_machine = std::shared_ptr<norvale::platform::SystemFacts>(norvale::platform::MachineLocalMachineFacts());
  const std::optional<std::string> key_folder =
      options.key_folder ? options.key_folder : software_key_folder(options.machine_scope);
  // Without a folder of its own the installation key (and the TPM's key blobs
  // and certificates beside it) would have nowhere to live but paths built
  // from nothing: the key cannot be kept.
  if (!key_folder || key_folder->empty()) return HostFailure::key;
  // Unlike the key folder, a missing protector folder does not stop the build: the optional is
  // passed on as it is, to the user sealer and to the secret protector.
  const std::optional<std::string> protector_folder =
      options.protector_folder ? options.protector_folder : current_user_key_folder();
  auto tbs = std::make_shared<TctiTbs>(options.tcti);
  // The TPM store goes in ahead of the software store, and CombinedKeyStorage receives them in
  // that order. With a key folder of /k, TPM blobs go to /k/tpm and software keys to /k itself.
  std::vector<std::shared_ptr<const KeyStorage>> storages;
  storages.push_back(std::make_shared<TpmKeyStorage>(
      TpmKeyStorageOptions{.tcti = options.tcti, .folder = *key_folder + "/tpm"}));
  storages.push_back(std::make_shared<SoftwareKeyStorage>(SoftwareKeyStorageOptions{
      .folder = *key_folder,
      .sealer = options.machine_scope ? machine_key_sealer() : user_key_sealer(protector_folder)}));
  // 7. The key provider (a copy of the name and the scope).
  auto keys = std::make_shared<WindowsKeyProvider>(*key_name, options.machine_scope,
                                                   std::make_shared<CombinedKeyStorage>(std::move(storages)), tbs,
                                                   crypto);
  // The folder given to TpmPcp must stay the same expression as the one given to TpmKeyStorage
  // above, so that both work on one set of key blobs.
  auto attestor = std::make_shared<PcpAttestor>(PcpAttestorOptions{
      .key_name = *key_name,
      .machine = options.machine_scope,
      .pcp = std::make_shared<TpmPcp>(TpmPcpOptions{.tcti = options.tcti,
                                                    .store = *key_folder + "/certificates",
                                                    .folder = *key_folder + "/tpm"}),
      .tbs = tbs,
      .keys = keys});
  auto platform = std::make_unique<WindowsPlatform>(WindowsPlatformParts{.key_name = *key_name,
                                                                         .machine_scope = options.machine_scope,
                                                                         .lookup = std::move(transports.lookup),
                                                                         .interface_list = transports.routes,
                                                                         .attestor = std::move(attestor),
                                                                         .local_machine = local_machine,
                                                                         .resolve = options.resolve
                                                                                        ? options.resolve
                                                                                        : platform_address_resolver()});
  auto protector = std::make_shared<UserSecretProtector>(protector_folder);

  RuntimeHost host;
  host.crypto = crypto;                                                    // 5
  host.clock = std::make_shared<LinuxHostClock>(host_read_boot_id());      // 6
  host.transport = std::move(transports.main);
  host.store = directory->documents();
  // Taken before the directory is moved below. The cleanup lambda keeps just the number, not the
  // directory, so it may run only while the record that owns the directory is alive.
  const int directory_fd = directory->directory_fd();
  host.identity = std::make_unique<StoredIdentity>(
      IdentityServices{.store = directory->documents(),
                       .keys = keys,
                       .protector = protector,
                       .crypto = crypto,
                       .queue_path = queue_path,
                       .remove_queue_files = [directory_fd] { return remove_queue_files(directory_fd, kQueueFileName); }},
      options.server_origin);
  // 8, 9. The OS facts and the record.
  host.resources = std::make_shared<WindowsHostResources>(WindowsHostResources{
      .directory = std::move(*directory),
      .queue_path = std::move(queue_path),
      .os_facts = host_read_os_facts(*local_machine),
      .key_provider = std::move(keys),
      .secret_protector = std::move(protector),
      .platform = std::move(platform)});
  // The aliasing constructor points at the platform but shares ownership of the whole record, so a
  // holder of host.platform also keeps the data directory and its lock alive.
  host.platform = std::shared_ptr<const HostPlatform>(
      host.resources, static_cast<const WindowsHostResources*>(host.resources.get())->platform.get());
  return host;
}

const WindowsHostResources& windows_host_resources(const RuntimeHost& host) {
  // The cast is unchecked: the host must come from build_windows_host and still have its
  // resources. The reference is valid while something shares ownership of that record.
  return *static_cast<const WindowsHostResources*>(host.resources.get());
}

}  // namespace mivo::windows
