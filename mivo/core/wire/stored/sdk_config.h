// The SDK configuration answer of the back end (and its cached copy): for which
// installation, app and environment it was computed, how long it may be used and
// which modules are on. Only the member list is here; the contract is the
// configuration's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mivo/core/checked.h"
#include "mivo/core/wire/checks/installation_id.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/record.h"

namespace mivo {

struct SdkConfigModule {
  std::string name;
  bool rule_enabled = false;
  std::int32_t rollout_basis_points = 0;
  std::int32_t rollout_bucket = 0;
  bool enabled = false;

  static constexpr std::string_view wire_name = "SdkConfigModule";
  static constexpr auto wire_members() {
    using wire::member;
    return std::tuple{member("name", &SdkConfigModule::name), member("rule_enabled", &SdkConfigModule::rule_enabled),
                      member("rollout_basis_points", &SdkConfigModule::rollout_basis_points),
                      member("rollout_bucket", &SdkConfigModule::rollout_bucket),
                      member("enabled", &SdkConfigModule::enabled)};
  }
  friend bool operator==(const SdkConfigModule&, const SdkConfigModule&) = default;
};

struct WindowsSdkConfig {
  std::int32_t schema_version = 0;
  std::string installation_id;
  std::string public_app_key_fingerprint;
  std::string product_family_id;
  std::string app_variant_id;
  SdkEnvironment environment = SdkEnvironment::development;
  SdkPlatform platform = SdkPlatform::windows;
  std::string app_id;
  std::int32_t config_version = 0;
  std::int32_t refresh_after_seconds = 0;
  std::int32_t max_stale_seconds = 0;
  std::vector<SdkConfigModule> modules;

  static constexpr std::string_view wire_name = "WindowsSdkConfig";
  static constexpr auto wire_members() {
    using wire::member;
    using C = WindowsSdkConfig;
    return std::tuple{member("schema_version", &C::schema_version),
                      member("installation_id", &C::installation_id, InstallationIdRule{}),
                      member("public_app_key_fingerprint", &C::public_app_key_fingerprint),
                      member("product_family_id", &C::product_family_id),
                      member("app_variant_id", &C::app_variant_id),
                      member("environment", &C::environment),
                      member("platform", &C::platform),
                      member("app_id", &C::app_id),
                      member("config_version", &C::config_version),
                      member("refresh_after_seconds", &C::refresh_after_seconds),
                      member("max_stale_seconds", &C::max_stale_seconds),
                      member("modules", &C::modules)};
  }
  friend bool operator==(const WindowsSdkConfig&, const WindowsSdkConfig&) = default;
};

// Through the bounded frame with the limit 65,536 bytes.
Checked<WindowsSdkConfig> json_decode_windows_sdk_config(std::string_view bytes);

}  // namespace mivo
