// Builds SDK configuration bodies for tests: valid for a binding, or broken in
// exactly one rule of the contract. Buckets, fingerprints and entity tags are
// computed here with OpenSSL directly, never by the library code under test,
// so a fault in the library's digests cannot hide itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/config/contract.h"
#include "mivo/core/platform/host/http_types.h"

namespace mivo::testing {

inline constexpr std::string_view kTestInstallationId = "ins_0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kOtherInstallationId = "ins_fedcba9876543210fedcba9876543210";
inline constexpr std::string_view kTestAppKey = "pk_test_config";

// SHA-256 with OpenSSL, as unpadded base64url.
std::string openssl_digest_text(std::string_view data);
std::int32_t openssl_rollout_bucket(std::string_view installation_id, std::string_view module_name);
std::string openssl_app_key_fingerprint(std::string_view app_key);
std::string openssl_config_etag(std::string_view body);

// A valid binding for an installation (fingerprint of kTestAppKey).
SdkConfigBinding test_binding(std::string_view installation_id = kTestInstallationId);

struct ModuleSpec {
  std::string name;
  bool rule_enabled = true;
  std::int32_t basis_points = 10'000;
  std::optional<std::int64_t> bucket;  // else computed
  std::optional<bool> enabled;         // else resolved
};

struct ConfigSpec {
  std::int64_t schema_version = 1;
  std::string installation_id;
  std::string public_app_key_fingerprint;
  std::string product_family_id;
  std::string app_variant_id;
  std::string environment = "production";
  std::string platform = "windows";
  std::string app_id;
  std::int64_t config_version = 1;
  std::int64_t refresh_after_seconds = 300;
  std::int64_t max_stale_seconds = 3'600;
  std::vector<ModuleSpec> modules;
  bool modules_as_arrays = false;
  // Buckets computed for this installation instead of the document's own.
  std::optional<std::string> bucket_installation_id;
  // Extra bytes appended after the document (white space or content).
  std::string trailer;
};

// The eight canonical modules (push_registration and integrity_evidence off),
// with one extra module "feature.extra" after "activity", all for `binding`.
ConfigSpec config_spec_for(const SdkConfigBinding& binding);

// The JSON body that `spec` describes: buckets computed with OpenSSL unless
// given, enabled resolved from the "sdk" module and each module's own rule.
std::string generate_config(const ConfigSpec& spec);

// Each rule of the contract that a body can break, in checking order.
enum class ConfigRule : std::uint8_t {
  size,
  schema_mismatch,
  schema_version,
  fingerprint,
  scope,
  app_id,
  version,
  refresh,
  max_stale,
  module_count,
  module_name,
  bucket_range,
  basis_points,
  bucket_mismatch,
  unique_names,
  canonical_order,
  resolution,
  windows_counterpart,
};
inline constexpr std::size_t kConfigRuleCount = 18;

// A body built from `valid` that breaks `rule` and no earlier one, and the
// message validate_sdk_config must give for it.
std::string break_config(const ConfigSpec& valid, ConfigRule rule);
std::string_view config_rule_message(ConfigRule rule);

// A 200 answer carrying `body` with its entity tag and the required headers.
HttpResponse serve_config(std::string_view body);
// A 304 answer for `etag`.
HttpResponse serve_not_modified(std::string_view etag);

}  // namespace mivo::testing
