// The SDK configuration contract: what a configuration body must meet before
// anything looks at it (`validate_sdk_config`, first failing rule wins), the
// per-module rollout bucket, the binding that ties a configuration and its
// cache to one installation, app and server, and the app-key fingerprint.
// Every check is a pure function of its inputs and the host's SHA-256; the
// messages are the library's own and are turned into outcome codes by callers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/wire/checks/installation_id.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/record.h"
#include "mivo/core/wire/stored/sdk_config.h"

namespace mivo {

// The modules the library knows, in their canonical order.
inline constexpr std::array<std::string_view, 8> kCanonicalModules{
    "sdk",          "referrals",          "event_ingestion",    "activity",
    "push_registration", "campaign_share_assets", "integrity_evidence", "paid_attribution"};

inline constexpr std::size_t kSdkConfigMinModules = 9;
inline constexpr std::size_t kSdkConfigMaxModules = 100;
inline constexpr std::int32_t kRolloutBuckets = 10'000;

// What a configuration and its cache are bound to.
struct SdkConfigBinding {
  std::string installation_id;
  std::string bootstrap_generation;
  std::string key_thumbprint;
  std::string public_app_key_fingerprint;
  std::string product_family_id;
  std::string app_variant_id;
  SdkEnvironment environment = SdkEnvironment::production;
  std::string app_id;
  std::string server_origin;

  static constexpr std::string_view wire_name = "SdkConfigBinding";
  static constexpr auto wire_members() {
    using wire::member;
    using B = SdkConfigBinding;
    return std::tuple{member("installation_id", &B::installation_id, InstallationIdRule{}),
                      member("bootstrap_generation", &B::bootstrap_generation),
                      member("key_thumbprint", &B::key_thumbprint),
                      member("public_app_key_fingerprint", &B::public_app_key_fingerprint),
                      member("product_family_id", &B::product_family_id),
                      member("app_variant_id", &B::app_variant_id),
                      member("environment", &B::environment),
                      member("app_id", &B::app_id),
                      member("server_origin", &B::server_origin)};
  }
  friend bool operator==(const SdkConfigBinding&, const SdkConfigBinding&) = default;
};

// Exact byte comparison with the canonical module table.
bool config_module_name_known(std::string_view name);

// 1 to 64 bytes: "a"-"z", then "a"-"z", "0"-"9", ".", "_" or "-".
bool config_module_name_valid(std::string_view name);

// Exactly 43 characters of the base64url alphabet (the characters alone).
bool config_digest_text_valid(std::string_view text);

// "https://" or "http://", then one or more bytes in 0x21..0x7E that are none of
// "\\", "@", "#", "/", "?" and no upper-case ASCII letter.
bool config_check_origin(std::string_view origin);

// At most 255 bytes; two or more "."-separated parts, each an ASCII letter
// followed by letters, digits or "_".
bool config_check_app_id(std::string_view app_id);

// The 23-byte domain label of the app-key fingerprint: 22 printable characters
// and a zero byte. The back end uses the same label.
inline constexpr std::string_view kAppKeyFingerprintLabel{"MIVO-PUBLIC-APP-KEY-V1\0", 23};

// Unpadded base64url of SHA-256 over the label and the key; "public app key is
// invalid" unless the key is clean text of 1..128 bytes.
Checked<std::string> config_app_key_fingerprint(const HostCrypto& crypto, std::string_view app_key);

// The module's bucket 0..9,999 for the configuration's installation: the first
// four bytes of SHA-256("MIVO-ROLLOUT-V1" 00 installation_id 00 name), big-endian,
// modulo 10,000; "SDK config module name is invalid" for a malformed name.
Checked<std::int32_t> config_rollout_bucket(const HostCrypto& crypto, const WindowsSdkConfig& config,
                                           std::string_view module_name);

// The whole contract, in order; the first failing rule's message.
Checked<WindowsSdkConfig> validate_sdk_config(const HostCrypto& crypto, ByteView body);
Checked<WindowsSdkConfig> validate_sdk_config(const HostCrypto& crypto, std::string_view body);

// The binding rules in order: generation, digests, scope identifiers, app ID, origin.
Checked<void> config_check_binding(const SdkConfigBinding& binding);

// "SDK config binding does not match" unless installation_id,
// public_app_key_fingerprint, product_family_id, app_variant_id, environment
// and app_id of the configuration equal the binding's.
Checked<void> config_binding_matches_config(const SdkConfigBinding& binding, const WindowsSdkConfig& config);

bool config_binding_equal(const SdkConfigBinding& a, const SdkConfigBinding& b);

// Appends the nine members in declaration order as one compact object.
void config_binding_write_json(const SdkConfigBinding& binding, std::string& out);

// The names, in list order, of the modules the library knows.
std::vector<std::string_view> collect_module_names(const std::vector<SdkConfigModule>& modules);

}  // namespace mivo
