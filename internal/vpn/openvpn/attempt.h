// The OpenVPN half of a connection attempt: the walk over the catalogue's
// eligible relays (`openVPN`) and one server attempt (`openVPNServer`), which
// prepares the adapter, the protection and the endpoint route, writes a
// private configuration, starts the program inside a job and hands it to the
// management side; on every way out it gives everything back in reverse order
// and reports a clean-up that could not finish as ErrTunnelCleanupIncomplete.
//
// Everything the attempt reaches outside this folder is a replaceable function
// value, so the attempt runs against doubles in tests and the engine wires the
// real operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/network/adapter.h"
#include "internal/service/catalogue/server.h"
#include "internal/service/controller/engine.h"
#include "internal/service/store/persistent.h"
#include "internal/vpn/openvpn/attempt_files.h"
#include "internal/vpn/openvpn/management.h"
#include "internal/vpn/openvpn/timing.h"
#include "platform/job/job.h"

namespace norvale::vpn::openvpn {

// The attempt's files and the program start, real unless a test replaces one.
struct AttemptFileOps {
  std::function<Result<std::string>(const std::string& data_dir)> createDirectory = CreateAttemptDirectory;
  std::function<Error(const std::string& path, std::string_view data)> writeFile = WritePrivateFile;
  std::function<Result<std::string>()> newPassword = NewManagementPassword;
  std::function<Result<int>()> choosePort = ChooseManagementPort;
  std::function<Result<platform::ScopedFd>(const std::string& data_dir)> openLog = OpenAttemptLog;
  std::function<Result<std::unique_ptr<platform::job::Job>>(const platform::job::StartOptions&,
                                                            std::function<void(const Error&)>)>
      startProgram = platform::job::Job::Start;
};

struct OpenVPNDeps {
  // The relay catalogue; `bound` pins the download to the physical adapter.
  std::function<Result<std::vector<catalogue::Server>>(const Context&, bool bound)> catalogue;
  std::function<Result<network::Adapter>(const Context&)> physicalAdapter;
  // The LUID of an owned adapter by its name.
  std::function<Result<std::uint64_t>(std::string_view name)> ownedAdapter;
  // The kernel name of the TUN device behind a LUID; unset: the configuration
  // names the TAP adapter as on Windows.
  std::function<Result<std::string>(std::uint64_t luid)> deviceName;
  std::function<Error(std::uint64_t luid)> protectAdapter;
  std::function<Error(const Context&, std::uint64_t luid)> protectConnectedAdapter;
  std::function<Error()> cleanupProtection;
  std::function<Error(std::uint64_t luid, int mtu)> setOwnedInterface;
  std::function<Error(const Context&, const std::string& server_ip, const network::Adapter&)> prepareEndpointRoute;
  std::function<Error()> recoverEndpointRoute;
  std::function<Error(const Context&, std::uint64_t luid)> cleanupRoute;
  std::function<void()> sendDNSThroughTunnel;
  NewTiming newTiming;
  NewManagement newManagement;  // unset: the program's own management interface

  std::string dataDir;
  // The program file: <program folder>/openvpn/openvpn.
  std::function<Result<std::string>()> programPath;
  RelayLogin relayLogin;
  AttemptFileOps files;
};

// The walk over the eligible servers.
Error openVPN(const OpenVPNDeps& deps, const Context& ctx, const store::Intent& intent,
              const store::Settings& settings, const controller::ProgressFunc& update);

// One server attempt. `settings` is not consulted.
Error openVPNServer(const OpenVPNDeps& deps, const Context& ctx, const store::Settings& settings, Timing& timing,
                    const controller::ProgressFunc& update, const catalogue::Server& server);

}  // namespace norvale::vpn::openvpn
