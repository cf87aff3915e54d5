/*
 * Stores the SDK configuration, reads it back and derives its age and freshness. A stored document
 * passes two stages: config_cache_read checks size, schema and ranges, then
 * config_cache_check_body verifies the body against its tag, the contract and the binding.
 * config_cache_observe measures the age from a clock reading, and config_state_from joins that
 * with the checked record into freshness and deadlines. The functions keep no state between calls;
 * an observation's updated cache reaches the store only if the caller passes it to
 * config_cache_write.
 */
#include "mivo/core/config/cache.h"

#include <algorithm>
#include <limits>

#include "mivo/core/config/response.h"
#include "mivo/core/json/bounded.h"
#include "mivo/core/config/cache_schema.h"
#include "mivo/core/saturating.h"
#include "mivo/core/text/base64.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/wire/decode.h"
#include "mivo/core/wire/writer.h"

namespace mivo {
namespace {

// Unsigned subtraction would wrap: 5 - 7 gives 0 here, not a number near the maximum.
constexpr std::uint64_t sub_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The view borrows the buffer, which must outlive it.
std::string_view text_of(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Checked<void> BootIdRule::operator()(const std::string& text) const {
  if (!text_is_clean(text, 1, 128)) return Failure{"boot identity is invalid"};
  return {};
}

Checked<PersistedCache> json_decode_config_cache(std::string_view bytes) {
  return wire::json_decode_document<PersistedCache>(bytes, limits::kSdkConfigCache);
}

std::string_view config_freshness_word(ConfigFreshness f) {
  switch (f) {
    case ConfigFreshness::fresh: return "fresh";
    case ConfigFreshness::stale: return "stale";
    case ConfigFreshness::expired: return "expired";
    case ConfigFreshness::unavailable: return "unavailable";
  }
  // Reached only by a value outside the enumeration.
  return "unavailable";
}

CacheRead config_cache_read(const DocumentStore& store) {
  Checked<std::optional<Bytes>, StoreError> read = store.read(kConfigCacheDocument, limits::kSdkConfigCache);
  if (!read) {
    // Too large is a fault of the document, not of the store, so it is reported like damaged
    // content.
    if (read.failure().kind == StoreErrorKind::document_too_large) return {CacheReadKind::unusable, {}, {}};
    return {CacheReadKind::storage_failure, {}, read.failure()};
  }
  if (!read->has_value()) return {CacheReadKind::absent, {}, {}};
  const std::string_view bytes = text_of(**read);

  // Probed before the full decode, which may refuse a newer document's members and make it look
  // damaged.
  Checked<std::uint32_t> schema = config_cache_schema_version(bytes);
  if (!schema || *schema == 0) return {CacheReadKind::unusable, {}, {}};
  if (*schema >= 2) return {CacheReadKind::newer_schema, {}, {}};

  Checked<PersistedCache> cache = json_decode_config_cache(bytes);
  if (!cache) return {CacheReadKind::unusable, {}, {}};
  // Decoding settles the shape; these are the ranges it leaves open. The body itself is not
  // decoded until config_cache_check_body.
  const bool in_range = cache->schema_version == 1 && cache->config_version >= 1 &&
                        !cache->body_base64url.empty() && cache->body_base64url.size() <= kConfigCacheMaxBodyText &&
                        config_check_binding(cache->binding).ok();
  if (!in_range) return {CacheReadKind::unusable, {}, {}};
  return {CacheReadKind::loaded, std::move(*cache), {}};
}

Checked<std::string> config_cache_serialize(const PersistedCache& cache) {
  std::string out;
  wire::JsonWriter w(out);
  wire::write_record(w, cache);
  // The writer copies texts as they are; a text that is not UTF-8 would give a
  // document no reader accepts, so the result passes the same frame it is read with.
  if (!json_check_document(out, kMaxDocumentBytes)) return Failure{"SDK config cache does not serialize"};
  // A separate check from the frame's own limit, so an oversized cache gets its own message.
  if (out.size() > limits::kSdkConfigCache) return Failure{"SDK config cache exceeds its size bound"};
  return out;
}

Checked<void, ConfigError> config_cache_write(const DocumentStore& store, const PersistedCache& cache) {
  Checked<std::string> text = config_cache_serialize(cache);
  if (!text) return ConfigError::invalid(text.failure());
  Checked<void, StoreError> written = store.write(kConfigCacheDocument, as_bytes(*text));
  if (!written) return ConfigError::storage(written.failure());
  return {};
}

Checked<ConfigRecord> config_cache_check_body(const HostCrypto& crypto, const PersistedCache& cache) {
  Checked<Bytes> body = base64url_decode(cache.body_base64url);
  if (!body) return body.failure();
  // The tag covers the decoded bytes and is compared before they are parsed, so an altered body is
  // reported as a mismatch and not as a broken contract.
  if (sdk_config_etag(crypto, *body) != cache.etag) return Failure{"SDK config cache body and ETag disagree"};
  Checked<WindowsSdkConfig> config = validate_sdk_config(crypto, ByteView(*body));
  if (!config) return config.failure();
  if (config->config_version != cache.config_version) {
    return Failure{"SDK config cache version disagrees with its body"};
  }
  if (Checked<void> match = config_binding_matches_config(cache.binding, *config); !match) return match.failure();
  return ConfigRecord{.body = std::move(*body), .etag = cache.etag, .config = std::move(*config), .binding = cache.binding};
}

// Takes the larger of the times elapsed on the two clocks. With the wall clock 10 ms on and the
// monotonic clock 70,000 ms on in the same boot, the age is 70,000.
CacheObservation config_cache_observe(const PersistedCache& cache, const ClockReading& now) {
  CacheObservation o{.cache = cache, .now = now};
  // Monotonic readings compare only within one boot, so both identities must be known and equal.
  o.monotonic_basis = cache.validated_boot_id && now.boot_id && *cache.validated_boot_id == *now.boot_id &&
                      now.monotonic_ms >= cache.validated_monotonic_millis;
  const std::uint64_t monotonic_elapsed =
      o.monotonic_basis ? now.monotonic_ms - cache.validated_monotonic_millis : 0;
  const std::uint64_t wall_elapsed = sub_or_zero(now.wall_ms, cache.validated_wall_epoch_millis);
  o.age_ms = std::max(monotonic_elapsed, wall_elapsed);
  o.wall_went_back = now.wall_ms < cache.last_observed_wall_epoch_millis;
  // Two unknown identities count as the same boot here, unlike above: enough to carry the last
  // reading forward, not to measure an age.
  const bool same_boot = (!now.boot_id && !cache.last_observed_boot_id) ||
                         (now.boot_id && cache.last_observed_boot_id && *now.boot_id == *cache.last_observed_boot_id);
  const bool continuous = same_boot && now.monotonic_ms >= cache.last_observed_monotonic_millis;
  // Leaves the members unchanged, so the later wall reading is still there to expose the clock on
  // the next observation.
  if (o.wall_went_back && !continuous) return o;
  // The wall reading never moves back, while the monotonic one may fall, as after a restart.
  o.cache.last_observed_wall_epoch_millis = std::max(cache.last_observed_wall_epoch_millis, now.wall_ms);
  o.cache.last_observed_monotonic_millis = now.monotonic_ms;
  o.cache.last_observed_boot_id = now.boot_id;
  return o;
}

ConfigState config_state_from(const CacheObservation& o, const ConfigRecord& record) {
  // A negative count becomes 0 before the cast, which would otherwise make it huge.
  const auto seconds = [](std::int32_t s) { return static_cast<std::uint64_t>(std::max(s, 0)) * 1'000; };
  const std::uint64_t refresh_ms = seconds(record.config.refresh_after_seconds);
  const std::uint64_t stale_ms = seconds(record.config.max_stale_seconds);
  HeldConfig held{.record = record, .age_ms = o.age_ms};
  // The age may be 0 merely because the clock was set back, so it cannot show the configuration
  // fresh. Otherwise, with limits of 60,000 and 120,000 ms, 59,999 is fresh, 60,000 and 120,000
  // are stale, and 120,001 is expired.
  if (o.wall_went_back && !o.monotonic_basis) held.freshness = ConfigFreshness::expired;
  else if (o.age_ms < refresh_ms) held.freshness = ConfigFreshness::fresh;
  else if (o.age_ms <= stale_ms) held.freshness = ConfigFreshness::stale;
  else held.freshness = ConfigFreshness::expired;
  held.refresh_in_ms = sub_or_zero(refresh_ms, o.age_ms);
  held.expires_in_ms = sub_or_zero(stale_ms, o.age_ms);
  // Saturates, so a deadline past the largest value does not wrap into the past.
  held.expires_at_wall_ms = saturating_add(o.now.wall_ms, held.expires_in_ms);
  held.expires_at_monotonic_ms = saturating_add(o.now.monotonic_ms, held.expires_in_ms);
  return ConfigState{std::move(held)};
}

bool config_cache_equal(const PersistedCache& a, const PersistedCache& b) { return a == b; }

PersistedCache config_cache_clone(const PersistedCache& cache) { return cache; }

}  // namespace mivo
