/*
 * Takes the cached SDK configuration through load, store and revalidate, then derives module flags
 * and the published view from a slot. The three operations share one path: check the binding, read
 * the cache document, decide by what was found, write if needed, and build the state from an
 * observation of the clocks. The write comes before the state is returned, so a failed write
 * yields an error and no state. Nothing is remembered here between calls: the document store holds
 * the cache and the caller holds the slot.
 */
#include "mivo/core/config/updates.h"

#include <algorithm>

#include "mivo/core/config/response.h"
#include "mivo/core/text/base64.h"

namespace mivo {
namespace {

using Result = Checked<ConfigState, ConfigError>;

// Removes the cache document; a failure of the store is the operation's error.
Checked<void, ConfigError> delete_cache(const DocumentStore& store) {
  Checked<void, StoreError> removed = store.remove(kConfigCacheDocument);
  if (!removed) return ConfigError::storage(removed.failure());
  return {};
}

// The cache confirmed by the back end at `now`.
PersistedCache confirmed_at(PersistedCache cache, const ClockReading& now) {
  // Validation and last observation take the same reading, so the age restarts at zero even if the
  // older stamps came from another boot.
  cache.validated_wall_epoch_millis = now.wall_ms;
  cache.validated_monotonic_millis = now.monotonic_ms;
  cache.validated_boot_id = now.boot_id;
  cache.last_observed_wall_epoch_millis = now.wall_ms;
  cache.last_observed_monotonic_millis = now.monotonic_ms;
  cache.last_observed_boot_id = now.boot_id;
  return cache;
}

// The freshness in the slot dates from when the state was built and does not age by itself, so
// both deadlines are compared with `now` again. Either clock alone can end the use, and a reading
// equal to the deadline is already too late.
bool usable_at(const ConfigSlot& slot, const ClockReading& now) {
  if (!slot.state || !slot.state->held) return false;
  const HeldConfig& h = *slot.state->held;
  if (h.freshness != ConfigFreshness::fresh && h.freshness != ConfigFreshness::stale) return false;
  return now.monotonic_ms < h.expires_at_monotonic_ms && now.wall_ms < h.expires_at_wall_ms;
}

}  // namespace

ConfigOutcome config_error_outcome(const ConfigError& error) {
  switch (error.kind) {
    case ConfigErrorKind::invalid: return {"invalid_response", ConfigOutcomeClass::rejected};
    case ConfigErrorKind::rollback: return {"config_rollback", ConfigOutcomeClass::rejected};
    case ConfigErrorKind::equivocation: return {"config_equivocation", ConfigOutcomeClass::rejected};
    case ConfigErrorKind::newer_schema: return {"cache_newer_schema", ConfigOutcomeClass::newer_schema};
    case ConfigErrorKind::no_cache:
    case ConfigErrorKind::storage: return {"cache_storage_failure", ConfigOutcomeClass::retryable};
  }
  // Without a default in the switch, compilers can warn about a kind that was left out; this
  // return covers values outside the enumerators.
  return {"cache_storage_failure", ConfigOutcomeClass::retryable};
}

// The kind is ignored: an invalid binding, which config_error_outcome reports as rejected
// "invalid_response", is retryable when it comes from a load.
ConfigOutcome config_load_error_outcome(const ConfigError&) {
  return {"cache_storage_failure", ConfigOutcomeClass::retryable};
}

Result config_cache_load(const DocumentStore& store, const HostCrypto& crypto, const SdkConfigBinding& binding,
                         const ClockReading& now) {
  if (Checked<void> b = config_check_binding(binding); !b) return ConfigError::invalid(b.failure());

  CacheRead read = config_cache_read(store);
  switch (read.kind) {
    case CacheReadKind::absent:
    case CacheReadKind::newer_schema:  // kept for the library that wrote it
      return ConfigState{};
    case CacheReadKind::unusable:
      // If the unusable document cannot be removed, the load fails with a storage error instead of
      // giving an empty state.
      if (auto d = delete_cache(store); !d) return d.failure();
      return ConfigState{};
    case CacheReadKind::storage_failure: return ConfigError::storage(read.store);
    case CacheReadKind::loaded: break;
  }
  const PersistedCache& cache = *read.cache;
  if (!config_binding_equal(cache.binding, binding)) {
    if (auto d = delete_cache(store); !d) return d.failure();
    return ConfigState{};
  }
  // The record comes from the cached body, and the document's own fields must agree with it. A
  // document that says version 5 around a body of version 8 is deleted here.
  Checked<ConfigRecord> record = config_cache_check_body(crypto, cache);
  if (!record) {
    if (auto d = delete_cache(store); !d) return d.failure();
    return ConfigState{};
  }
  const CacheObservation observed = config_cache_observe(cache, now);
  // An observation that changed nothing costs no write. One that did change the cache must be
  // stored before the state is handed out.
  if (!config_cache_equal(observed.cache, cache)) {
    if (auto w = config_cache_write(store, observed.cache); !w) return w.failure();
  }
  return config_state_from(observed, *record);
}

Result config_cache_store(const DocumentStore& store, const HostCrypto& crypto, const SdkConfigBinding& binding,
                          ByteView body, std::string_view etag, const ClockReading& now) {
  if (Checked<void> b = config_check_binding(binding); !b) return ConfigError::invalid(b.failure());
  // The answer is checked in full before the cache is read, so a refused body, binding or tag
  // leaves the stored document untouched.
  Checked<WindowsSdkConfig> config = validate_sdk_config(crypto, body);
  if (!config) return ConfigError::invalid(config.failure());
  if (Checked<void> m = config_binding_matches_config(binding, *config); !m) return ConfigError::invalid(m.failure());
  if (sdk_config_etag(crypto, body) != etag) {
    return ConfigError::invalid(Failure{"SDK config ETag does not match the exact body"});
  }

  CacheRead read = config_cache_read(store);
  // Stays empty when there is nothing to compare with: no document, an unusable one just deleted,
  // or one of another binding. In the last case the write below replaces the document whatever its
  // version.
  std::optional<PersistedCache> previous;
  switch (read.kind) {
    case CacheReadKind::absent: break;
    case CacheReadKind::unusable:
      if (auto d = delete_cache(store); !d) return d.failure();
      break;
    // Leaves before any write, so the newer document survives.
    case CacheReadKind::newer_schema: return ConfigError::of(ConfigErrorKind::newer_schema);
    case CacheReadKind::storage_failure: return ConfigError::storage(read.store);
    case CacheReadKind::loaded:
      if (config_binding_equal(read.cache->binding, binding)) previous = std::move(read.cache);
      break;
  }
  if (previous) {
    // With version 8 stored, 7 is a rollback and 8 with another tag is an equivocation, while 8
    // with the same tag and 9 go on to the write. A previous cache that fails its own check is
    // deleted and its version does not count.
    if (Checked<ConfigRecord> prior = config_cache_check_body(crypto, *previous); !prior) {
      if (auto d = delete_cache(store); !d) return d.failure();
    } else if (config->config_version < prior->config.config_version) {
      return ConfigError::of(ConfigErrorKind::rollback);
    } else if (config->config_version == prior->config.config_version && etag != prior->etag) {
      return ConfigError::of(ConfigErrorKind::equivocation);
    }
  }

  PersistedCache fresh;
  fresh.schema_version = 1;
  fresh.binding = binding;
  fresh.etag = std::string(etag);
  fresh.body_base64url = base64url_encode(body);
  fresh.config_version = config->config_version;
  fresh = confirmed_at(std::move(fresh), now);
  if (auto w = config_cache_write(store, fresh); !w) return w.failure();
  // `config` is moved from here, so its version has to be copied into `fresh` earlier.
  const ConfigRecord record{
      .body = Bytes(body.begin(), body.end()), .etag = fresh.etag, .config = std::move(*config), .binding = binding};
  return config_state_from(config_cache_observe(fresh, now), record);
}

Result config_cache_revalidate(const DocumentStore& store, const HostCrypto& crypto,
                               const SdkConfigBinding& binding, std::string_view etag, const ClockReading& now) {
  if (Checked<void> b = config_check_binding(binding); !b) return ConfigError::invalid(b.failure());

  CacheRead read = config_cache_read(store);
  switch (read.kind) {
    // A 304 brings no body; it can only confirm a cache that is already there.
    case CacheReadKind::absent: return ConfigError::of(ConfigErrorKind::no_cache);
    case CacheReadKind::unusable:
      if (auto d = delete_cache(store); !d) return d.failure();
      return ConfigError::of(ConfigErrorKind::no_cache);
    case CacheReadKind::newer_schema: return ConfigError::of(ConfigErrorKind::newer_schema);
    case CacheReadKind::storage_failure: return ConfigError::storage(read.store);
    case CacheReadKind::loaded: break;
  }
  const PersistedCache& cache = *read.cache;
  // A changed binding or a body that fails its check is refused with the document left in place;
  // config_cache_load deletes such documents.
  if (!config_binding_equal(cache.binding, binding)) {
    return ConfigError::invalid(Failure{"SDK config 304 cache binding changed"});
  }
  Checked<ConfigRecord> record = config_cache_check_body(crypto, cache);
  if (!record) return ConfigError::invalid(record.failure());
  if (etag != cache.etag) return ConfigError::invalid(Failure{"SDK config 304 ETag does not match the cache"});

  // Only the stamps change, so the record checked above still describes the confirmed cache.
  const PersistedCache confirmed = confirmed_at(cache, now);
  if (auto w = config_cache_write(store, confirmed); !w) return w.failure();
  return config_state_from(config_cache_observe(confirmed, now), *record);
}

// The enumerator's value is the index into the table, so SdkModule and kCanonicalModules must keep
// the same order.
std::string_view sdk_module_name(SdkModule m) { return kCanonicalModules[static_cast<std::size_t>(m)]; }

EffectiveModules config_module_enabled(const WindowsSdkConfig& config) {
  EffectiveModules set;
  // The first entry with the name decides. With "referrals" off and a second "referrals" on, the
  // answer is off; a missing name is off too.
  const auto first_enabled = [&](std::string_view name) {
    const auto it = std::find_if(config.modules.begin(), config.modules.end(),
                                 [&](const SdkConfigModule& m) { return m.name == name; });
    return it != config.modules.end() && it->enabled;
  };
  if (!first_enabled("sdk")) return set;
  for (std::size_t i = 0; i < kCanonicalModules.size(); ++i) {
    const auto m = static_cast<SdkModule>(i);
    if (m == SdkModule::push_registration || m == SdkModule::integrity_evidence) continue;
    // "sdk" needs no second lookup, as the early return above has already settled it.
    set.on[i] = m == SdkModule::sdk || first_enabled(kCanonicalModules[i]);
  }
  return set;
}

std::optional<EffectiveModules> config_module_enabled_or_absent(const ConfigSlot& slot, const ClockReading& now) {
  if (!usable_at(slot, now)) return std::nullopt;
  return config_module_enabled(slot.state->held->record.config);
}

ConfigView config_freshness(const ConfigSlot& slot, const ClockReading& now) {
  ConfigView view;
  // Copied before the check for a state, so an error is visible even when nothing was ever loaded.
  view.last_error_code = slot.last_error_code;
  if (!slot.state) return view;
  view.freshness = slot.state->freshness();
  if (const auto& held = slot.state->held;
      held && (held->freshness == ConfigFreshness::fresh || held->freshness == ConfigFreshness::stale)) {
    view.expires_at_monotonic_ms = held->expires_at_monotonic_ms;
    view.expires_at_wall_ms = held->expires_at_wall_ms;
    view.config_version = held->record.config.config_version;
  }
  // Modules are checked against `now`, while the fields above come from the stored state. At a
  // deadline the modules vanish first; the other fields stay until the slot gets a new state.
  view.modules = config_module_enabled_or_absent(slot, now);
  return view;
}

// Drops the last error code together with the state.
void config_state_clear(ConfigSlot& slot) { slot = ConfigSlot{}; }

}  // namespace mivo
