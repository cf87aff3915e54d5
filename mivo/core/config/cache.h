// The SDK configuration kept across restarts ("sdk_config_cache"): the exact
// body with its entity tag and binding, checked again against its tag and the
// whole contract every time it is read back, and the clock readings that
// measure its age. The age never shrinks when the wall clock is set back: the
// cache remembers the latest plausible reading and trusts a wall clock behind it
// only when the monotonic clock of the same boot vouches for the time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/config/contract.h"
#include "mivo/core/host/document_store.h"
#include "mivo/core/host/host_clock.h"
#include "mivo/core/host/host_crypto.h"

namespace mivo {

inline constexpr std::string_view kConfigCacheDocument = "sdk_config_cache";
inline constexpr std::size_t kConfigCacheMaxBodyText = 87'382;

// A stored boot identity: clean text of 1 to 128 bytes.
struct BootIdRule {
  Checked<void> operator()(const std::string& text) const;
};

struct PersistedCache {
  std::uint32_t schema_version = 1;
  SdkConfigBinding binding;
  std::string etag;
  std::string body_base64url;
  std::int32_t config_version = 0;
  std::uint64_t validated_wall_epoch_millis = 0;
  std::uint64_t validated_monotonic_millis = 0;
  std::optional<std::string> validated_boot_id;  // absent: unknown
  std::uint64_t last_observed_wall_epoch_millis = 0;
  std::uint64_t last_observed_monotonic_millis = 0;
  std::optional<std::string> last_observed_boot_id;  // absent: unknown

  static constexpr std::string_view wire_name = "PersistedCache";
  static constexpr auto wire_members() {
    using wire::member;
    using wire::WhenAbsent;
    using C = PersistedCache;
    return std::tuple{member("schema_version", &C::schema_version),
                      member("binding", &C::binding),
                      member("etag", &C::etag),
                      member("body_base64url", &C::body_base64url),
                      member("config_version", &C::config_version),
                      member("validated_wall_epoch_millis", &C::validated_wall_epoch_millis),
                      member("validated_monotonic_millis", &C::validated_monotonic_millis),
                      member("validated_boot_id", &C::validated_boot_id, BootIdRule{}, WhenAbsent::left_out),
                      member("last_observed_wall_epoch_millis", &C::last_observed_wall_epoch_millis),
                      member("last_observed_monotonic_millis", &C::last_observed_monotonic_millis),
                      member("last_observed_boot_id", &C::last_observed_boot_id, BootIdRule{}, WhenAbsent::left_out)};
  }
  friend bool operator==(const PersistedCache&, const PersistedCache&) = default;
};

// The bounded decode of a cache document (limit 98,304 bytes), reader only.
Checked<PersistedCache> json_decode_config_cache(std::string_view bytes);

enum class ConfigErrorKind : std::uint8_t {
  invalid,       // with a message of the contract, the cache or the updates
  rollback,      // the version went back
  equivocation,  // the same version with another body
  newer_schema,  // a cache written by a newer library
  no_cache,      // a 304 with nothing to revalidate
  storage,       // the document store failed
};

struct ConfigError {
  ConfigErrorKind kind = ConfigErrorKind::invalid;
  Failure message{""};  // with invalid
  StoreError store{};   // with storage

  static ConfigError invalid(Failure f) { return {ConfigErrorKind::invalid, f, {}}; }
  static ConfigError storage(StoreError e) { return {ConfigErrorKind::storage, Failure{""}, e}; }
  static ConfigError of(ConfigErrorKind k) { return {k, Failure{""}, {}}; }
};

enum class CacheReadKind : std::uint8_t { absent, unusable, newer_schema, loaded, storage_failure };

struct CacheRead {
  CacheReadKind kind = CacheReadKind::absent;
  std::optional<PersistedCache> cache;  // with loaded
  StoreError store{};                   // with storage_failure
};

// The cache read back as a configuration: the exact body, its tag, the checked
// configuration and the binding it was stored for.
struct ConfigRecord {
  Bytes body;
  std::string etag;
  WindowsSdkConfig config;
  SdkConfigBinding binding;
  friend bool operator==(const ConfigRecord&, const ConfigRecord&) = default;
};

struct CacheObservation {
  PersistedCache cache;  // last-observed members brought forward, or unchanged
  ClockReading now;
  std::uint64_t age_ms = 0;
  bool wall_went_back = false;
  bool monotonic_basis = false;
};

enum class ConfigFreshness : std::uint8_t { fresh, stale, expired, unavailable };

std::string_view config_freshness_word(ConfigFreshness f);

struct HeldConfig {
  ConfigRecord record;
  std::uint64_t age_ms = 0;
  std::uint64_t refresh_in_ms = 0;
  std::uint64_t expires_in_ms = 0;
  std::uint64_t expires_at_wall_ms = 0;
  std::uint64_t expires_at_monotonic_ms = 0;
  ConfigFreshness freshness = ConfigFreshness::expired;
};

// No configuration (freshness unavailable), or one with its age and deadlines.
struct ConfigState {
  std::optional<HeldConfig> held;
  ConfigFreshness freshness() const { return held ? held->freshness : ConfigFreshness::unavailable; }
};

// Absent, larger than the limit, damaged or out of range: absent or unusable,
// never an error; a schema of 2 or more: newer schema; a store failure as such.
CacheRead config_cache_read(const DocumentStore& store);

// Writes the members in order, unknown boot identities left out. Invalid "SDK
// config cache does not serialize" or "SDK config cache exceeds its size bound"
// (nothing written), or the store's failure.
Checked<void, ConfigError> config_cache_write(const DocumentStore& store, const PersistedCache& cache);

// The serialized document, as config_cache_write would store it.
Checked<std::string> config_cache_serialize(const PersistedCache& cache);

// Body decoded, its tag, the contract, the version and the binding, in order.
Checked<ConfigRecord> config_cache_check_body(const HostCrypto& crypto, const PersistedCache& cache);

CacheObservation config_cache_observe(const PersistedCache& cache, const ClockReading& now);

ConfigState config_state_from(const CacheObservation& observation, const ConfigRecord& record);

bool config_cache_equal(const PersistedCache& a, const PersistedCache& b);
PersistedCache config_cache_clone(const PersistedCache& cache);

}  // namespace mivo
