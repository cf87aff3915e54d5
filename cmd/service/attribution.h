// The attribution subsystem as the service program wires it: the library
// libmivo_v1.so from the service's own folder, the transport of the library's
// requests, the attribution host over the data directory, and the installer's
// token hand-off verb. The server, app key, app-key prefix and environment are
// build settings, all empty by default: such a build logs "off: no
// attribution server configured" and sends nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/attribution/handoff.h"
#include "internal/attribution/library_host.h"
#include "internal/mivo/binding.h"
#include "internal/mivo/transport.h"
#include "internal/service/run/verbs.h"
#include "internal/service/store/store.h"

namespace norvale::service {

// The library's file name beside the service program.
inline constexpr std::string_view kAttributionLibrary = "libmivo_v1.so";

// Loads libmivo_v1.so from the folder of the running program. A failure to
// find the program's own path is returned unchanged.
Result<mivo::Library> LoadAttribution();

// Whether an origin's host is "localhost" (any case) or a loopback address
// (127.0.0.0/8, ::1); false when it does not parse as a URL.
bool loopbackOrigin(std::string_view origin);

// The base transport of the library's requests: the physical adapter with its
// own DNS servers, no proxy; a development build whose built-in origin is a
// loopback host keeps the machine's routes instead.
mivo::BaseTransport attributionTransport(bool development, std::string_view built_in_origin);

// The attribution settings of this build.
struct AttributionSettings {
  std::string environment;  // "development", "staging", anything else production
  std::string origin;
  std::string app_key;
  std::string app_key_prefix;
  std::string product_version;  // "1.0.9.0"
  // Tests only: the CA the library's and the reports' peers are verified
  // against instead of the system's trust store. Never set in the product.
  std::optional<std::string> test_ca_pem;
};
AttributionSettings ThisAttributionBuild();
// Tests only: a test build of the service program installs, before main, a
// function that changes the settings ThisAttributionBuild returns (such as the
// origin of a test back end and the CA of its certificate). The product never
// sets one.
void SetAttributionSettingsAdjusterForTesting(std::function<void(AttributionSettings&)> adjust);

// "development" 1, "staging" 2, else 3.
std::uint32_t EnvironmentOf(std::string_view setting);
// The first three dot-separated parts: "1.0.9.0" -> "1.0.9".
std::string AppVersionOf(std::string_view product_version);

// The host's configuration for the data directory of `store`.
attribution::Config attributionConfig(const store::Store& store, const AttributionSettings& s = ThisAttributionBuild());

// The attribution host for the serve routine.
std::shared_ptr<attribution::Host> newAttribution(const store::Store& store);

// The extractor of the hand-off verb: loads the library and reads the
// installer's embedded token.
Result<mivo::InstallerToken> readInstallerToken(const std::string& installer_path);

// The installer's verbs of a build with attribution: the token hand-off, the
// installer's reports and the key removal.
class attributionVerbs final : public installerReports {
 public:
  void attributionHandoff(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) override;
  void installerReport(const std::vector<std::string>& args, std::FILE* out) override;
  Error DeleteMachineKeys(const std::string& data_dir, const std::string& attribution_dir) override;
};

}  // namespace norvale::service
