// Keeping the installation's SDK configuration current, and the module gate.
// Load runs before every fetch, store after a fresh (200) answer, revalidate
// after a not-modified (304) one; between them the configuration in force
// always belongs to this installation and binding, its version never goes
// back, and one version never comes with two bodies. The module gate and the
// published view are derived from the configuration in force.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/config/cache.h"

namespace mivo {

// The configuration's outcome of an error, and how the worker treats it.
enum class ConfigOutcomeClass : std::uint8_t { rejected, newer_schema, retryable };

struct ConfigOutcome {
  std::string_view code;
  ConfigOutcomeClass outcome_class = ConfigOutcomeClass::retryable;
  friend bool operator==(const ConfigOutcome&, const ConfigOutcome&) = default;
};

// invalid "invalid_response", rollback "config_rollback", equivocation
// "config_equivocation" (rejected); newer schema "cache_newer_schema"; no cache
// and storage "cache_storage_failure" (retryable).
ConfigOutcome config_error_outcome(const ConfigError& error);

// Every error of config_cache_load counts as "cache_storage_failure" (retryable).
ConfigOutcome config_load_error_outcome(const ConfigError& error);

Checked<ConfigState, ConfigError> config_cache_load(const DocumentStore& store, const HostCrypto& crypto,
                                                    const SdkConfigBinding& binding, const ClockReading& now);

Checked<ConfigState, ConfigError> config_cache_store(const DocumentStore& store, const HostCrypto& crypto,
                                                     const SdkConfigBinding& binding, ByteView body,
                                                     std::string_view etag, const ClockReading& now);

Checked<ConfigState, ConfigError> config_cache_revalidate(const DocumentStore& store, const HostCrypto& crypto,
                                                          const SdkConfigBinding& binding, std::string_view etag,
                                                          const ClockReading& now);

// One flag per module of the canonical table, in its order.
enum class SdkModule : std::uint8_t {
  sdk,
  referrals,
  event_ingestion,
  activity,
  push_registration,
  campaign_share_assets,
  integrity_evidence,
  paid_attribution,
};

struct EffectiveModules {
  std::array<bool, 8> on{};
  bool enabled(SdkModule m) const { return on[static_cast<std::size_t>(m)]; }
  friend bool operator==(const EffectiveModules&, const EffectiveModules&) = default;
};

std::string_view sdk_module_name(SdkModule m);

// The configuration slot of a runtime: never loaded (no state), or the state
// of the last load, store or revalidate, with the last error code.
struct ConfigSlot {
  std::optional<ConfigState> state;
  std::optional<std::string_view> last_error_code;
};

// What the runtime publishes for the C interface and diagnostics.
struct ConfigView {
  std::optional<std::uint64_t> expires_at_monotonic_ms;
  std::optional<std::uint64_t> expires_at_wall_ms;
  std::optional<std::int32_t> config_version;
  ConfigFreshness freshness = ConfigFreshness::unavailable;
  std::optional<std::string_view> last_error_code;
  std::optional<EffectiveModules> modules;
};

// Nothing on unless the first "sdk" module is enabled; then each known module
// takes its first entry's enabled; push_registration and integrity_evidence
// are never on.
EffectiveModules config_module_enabled(const WindowsSdkConfig& config);

// The module set while the slot's configuration is fresh or stale and neither
// clock has reached its deadline; else none.
std::optional<EffectiveModules> config_module_enabled_or_absent(const ConfigSlot& slot, const ClockReading& now);

ConfigView config_freshness(const ConfigSlot& slot, const ClockReading& now);

void config_state_clear(ConfigSlot& slot);

}  // namespace mivo
