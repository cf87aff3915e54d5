/*
 * Turns the build's attribution settings into a working host and into the installer's verbs.
 * ThisAttributionBuild supplies the settings; attributionConfig derives paths, environment number,
 * callbacks and transport from them, and newAttribution hands the result to a LibraryHost. The
 * installer's report reads the same settings but builds its own network client. Both the host's
 * load callback and the token reader go through LoadAttribution, so they use the library beside
 * the running program.
 */
#include "cmd/service/attribution.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "internal/analytics/hub.h"
#include "internal/attribution/installer_report.h"
#include "internal/attribution/machine_keys.h"
#include "internal/network/transports.h"
#include "internal/service/run/build_info.h"
#include "platform/fs/root.h"
#include "platform/programs/program_files.h"

#ifndef NORVALE_ATTRIBUTION_APP_KEY_PREFIX
#define NORVALE_ATTRIBUTION_APP_KEY_PREFIX ""
#endif

namespace norvale::service {

namespace {

constexpr std::string_view kAppID = "com.norvale.windows";

// A function-local static is constructed on first use, so a test may install its function from a
// static initializer in another source file, before main, whatever the initialization order.
std::function<void(AttributionSettings&)>& SettingsAdjuster() {
  static std::function<void(AttributionSettings&)> adjust;
  return adjust;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

Result<mivo::Library> LoadAttribution() {
  auto self = platform::OwnProgramPath();
  if (!self.ok()) return self.error();
  return mivo::LoadBeside(*self, kAttributionLibrary);
}

// Decides from the text alone, with no name lookup: a name other than "localhost" is false even if
// it would resolve to 127.0.0.1.
bool loopbackOrigin(std::string_view origin) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return false;
  const std::string text(origin);
  // The copy in text supplies the terminating null that a string_view does not promise. With flags
  // 0 libcurl guesses no scheme, so an origin without one fails here.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
  std::string host(raw);
  // libcurl allocated this string, so curl_free must release it, after host has taken its copy.
  curl_free(raw);
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  // libcurl keeps the brackets around an IPv6 host but inet_pton refuses them: "[::1]" is passed
  // on as "::1".
  if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']') {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, lower.substr(1, lower.size() - 2).c_str(), &v6) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, lower.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

mivo::BaseTransport attributionTransport(bool development, std::string_view built_in_origin) {
  if (development && loopbackOrigin(built_in_origin)) {
    return mivo::BaseTransport{[](const Context& ctx) { return network::newTransport(ctx, false); }};
  }
  return mivo::BaseTransport{network::PhysicalTransport()};
}

AttributionSettings ThisAttributionBuild() {
  BuildSettings b = ThisBuild();
  AttributionSettings s{.environment = b.attribution_environment,
                        .origin = b.attribution_origin,
                        .app_key = b.attribution_app_key,
                        .app_key_prefix = NORVALE_ATTRIBUTION_APP_KEY_PREFIX,
                        .product_version = b.product_version,
                        .test_ca_pem = std::nullopt};
  // Runs last, so it can replace any field set above. The settings are built anew on each call,
  // and the function is applied each time.
  if (const auto& adjust = SettingsAdjuster()) adjust(s);
  return s;
}

void SetAttributionSettingsAdjusterForTesting(std::function<void(AttributionSettings&)> adjust) {
  SettingsAdjuster() = std::move(adjust);
}

// The match is exact and case-sensitive, so "Staging" or an empty setting counts as 3, production.
std::uint32_t EnvironmentOf(std::string_view setting) {
  if (setting == "development") return 1;
  if (setting == "staging") return 2;
  return 3;
}

std::string AppVersionOf(std::string_view product_version) { return analytics::productVersion(product_version); }

attribution::Config attributionConfig(const store::Store& store, const AttributionSettings& s) {
  const std::string dir = store.Directory();
  const std::uint32_t environment = EnvironmentOf(s.environment);
  const bool development = environment == 1;
  auto root = platform::InstallRoot();
  // Without an install root the configuration is still built, with the hand-off file's bare name
  // and no folder.
  const std::string handoff =
      root.ok() ? (std::filesystem::path(*root) / attribution::kHandoffFile).string() : std::string(attribution::kHandoffFile);
  attribution::Config c;
  // Building the configuration loads nothing; a missing library shows up as the error this
  // callback returns.
  c.load = []() -> Result<std::shared_ptr<attribution::SDK>> {
    auto lib = LoadAttribution();
    if (!lib.ok()) return lib.error();
    return attribution::WrapLibrary(std::move(*lib));
  };
  c.dir = dir;
  // Captures the store by value, so the callback does not depend on the caller's reference staying
  // alive.
  c.write = [store](std::string_view name, std::string_view data) { return store.Write(name, data); };
  c.data_dir = (std::filesystem::path(dir) / "attribution").string();
  c.handoff = handoff;
  // Other environments leave this path empty, so only a development build names an overrides file.
  if (development) c.overrides = (std::filesystem::path(dir) / "attribution-overrides.json").string();
  c.app_id = std::string(kAppID);
  c.app_version = AppVersionOf(s.product_version);
  c.environment = environment;
  c.built_in = attribution::Server{s.origin, s.app_key};
  c.app_key_prefix = s.app_key_prefix;
  c.transport = attributionTransport(development, s.origin);
  // Must follow the assignment of transport, which would otherwise overwrite the CA.
  c.transport.test_ca_pem = s.test_ca_pem;
  c.log = [](const std::string& line) { Logf("{}", line); };
  return c;
}

// Passes no settings, so the default argument calls ThisAttributionBuild and a test's adjuster
// takes effect here too.
std::shared_ptr<attribution::Host> newAttribution(const store::Store& store) {
  return std::make_shared<attribution::LibraryHost>(attributionConfig(store));
}

Result<mivo::InstallerToken> readInstallerToken(const std::string& installer_path) {
  auto lib = LoadAttribution();
  if (!lib.ok()) return lib.error();
  return mivo::InstallerTokenFromFile(*lib, installer_path);
}

// Hands over the reader as a function, so the library is loaded only if the hand-off calls it.
void attributionVerbs::attributionHandoff(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  attribution::AttributionHandoff(readInstallerToken, args, out, err);
}

void attributionVerbs::installerReport(const std::vector<std::string>& args, std::FILE* out) {
  const AttributionSettings s = ThisAttributionBuild();
  attribution::InstallerReportEnv env{
      .read_token = readInstallerToken,
      .server = attribution::Server{s.origin, s.app_key},
      .app_key_prefix = s.app_key_prefix,
      .environment = s.environment,
      .product_version = s.product_version,
      // No time limit of the client's own: the report's budget bounds it.
      .client =
          [ca = s.test_ca_pem](bool loopback) {
            const network::ClientOptions options{.timeout = std::chrono::hours(24)};
            // The caller's flag alone picks the route here, whereas attributionTransport also
            // requires a development build.
            network::TransportSource source =
                loopback ? network::TransportSource([](const Context& ctx) { return network::newTransport(ctx, false); })
                         : network::PhysicalTransport();
            // The lambda holds its own copy of the CA. When none is set, as in the product, the
            // ordinary client is built.
            if (ca) return network::Client::ForTesting(std::move(source), options, *ca);
            return network::Client(std::move(source), options);
          },
  };
  attribution::InstallerReport(args, env, out);
}

Error attributionVerbs::DeleteMachineKeys(const std::string& data_dir, const std::string& attribution_dir) {
  // The namespace is needed: the bare name would find this member first and call itself without
  // end.
  return attribution::DeleteMachineKeys(data_dir, attribution_dir);
}

}  // namespace norvale::service
