/*
 * Tests the stored configuration cache from writing and reading to body checks, ageing and
 * deadlines. The fixture builds one consistent cache around a generated configuration, and each
 * test changes it, a copy or the stored text to reach a single outcome. An in-memory store stands
 * in for the disk and can be told to fail its next read or write. Most outcomes are listed in
 * tables whose first column names the failing case.
 */
#include "mivo/core/config/cache.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "mivo/core/config/testing/config_generator.h"
#include "mivo/core/json/bounded.h"
#include "mivo/core/config/testing/memory_store.h"
#include "mivo/core/text/base64.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"

namespace mivo {
namespace {

// Both the validated and the last-observed readings start at these values, so an offset from them
// in a test is the time elapsed since validation.
constexpr std::uint64_t kWall = 1'700'000'000'000;
constexpr std::uint64_t kMono = 5'000;

// Holds a cache that passes every check until a test edits it.
class CacheTest : public ::testing::Test {
 protected:
  CacheTest() {
    testing::ConfigSpec spec = testing::config_spec_for(binding_);
    // 60,000 ms until a refresh and 120,000 ms until expiry; the expected numbers in Freshness
    // follow from these two.
    spec.refresh_after_seconds = 60;
    spec.max_stale_seconds = 120;
    spec.config_version = 8;
    body_ = testing::generate_config(spec);
    cache_.binding = binding_;
    // Tag and encoded body come from the same bytes, and the version repeats the spec's. If one
    // changes alone, config_cache_check_body refuses the cache.
    cache_.etag = testing::openssl_config_etag(body_);
    cache_.body_base64url = base64url_encode(as_bytes(body_));
    cache_.config_version = 8;
    cache_.validated_wall_epoch_millis = cache_.last_observed_wall_epoch_millis = kWall;
    cache_.validated_monotonic_millis = cache_.last_observed_monotonic_millis = kMono;
    cache_.validated_boot_id = cache_.last_observed_boot_id = "boot-1";
  }
  // Needs a document in the store, since the result is dereferenced unchecked.
  std::string written() { return *store_.get(kConfigCacheDocument); }

  testing::OpenSslHostCrypto crypto_;
  testing::ConfigMemoryStore store_;
  SdkConfigBinding binding_ = testing::test_binding();
  std::string body_;
  PersistedCache cache_;
};

TEST_F(CacheTest, WriteReadRoundTripAndUnknownBootLeftOut) {
  ASSERT_TRUE(config_cache_write(store_, cache_));
  CacheRead read = config_cache_read(store_);
  ASSERT_EQ(read.kind, CacheReadKind::loaded);
  EXPECT_EQ(*read.cache, cache_);
  // Pins the order of the first members in the stored text.
  EXPECT_TRUE(written().starts_with("{\"schema_version\":1,\"binding\":{\"installation_id\":"));

  cache_.validated_boot_id.reset();
  ASSERT_TRUE(config_cache_write(store_, cache_));
  EXPECT_EQ(written().find("validated_boot_id"), std::string::npos);
  // The two boot identities are left out independently of each other.
  EXPECT_NE(written().find("last_observed_boot_id"), std::string::npos);

  // A null reads as unknown.
  std::string doc = written();
  // Inserted just before the closing brace, which is the last character of the document.
  doc.insert(doc.size() - 1, ",\"validated_boot_id\":null");
  store_.put(kConfigCacheDocument, doc);
  read = config_cache_read(store_);
  ASSERT_EQ(read.kind, CacheReadKind::loaded);
  EXPECT_FALSE(read.cache->validated_boot_id);
}

// Each case differs from a good document in one respect, so the outcome can be traced to that
// change.
TEST_F(CacheTest, ReadOutcomes) {
  ASSERT_TRUE(config_cache_write(store_, cache_));
  const std::string good = written();
  // Replaces the first match only. If the text is not found, replace throws, so a case cannot
  // silently test the unchanged document.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string b = good;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  struct Case {
    const char* what;
    std::string doc;
    CacheReadKind kind;
  };
  std::string padded = good;
  // Trailing spaces are valid JSON whitespace, so the padded document reaches the limit exactly
  // and still loads; one more space makes it unusable.
  padded.append(limits::kSdkConfigCache - good.size(), ' ');
  const Case cases[] = {
      {"exactly the limit", padded, CacheReadKind::loaded},
      {"one byte over", padded + " ", CacheReadKind::unusable},
      {"schema 0", replaced("\"schema_version\":1", "\"schema_version\":0"), CacheReadKind::unusable},
      {"schema 2", replaced("\"schema_version\":1", "\"schema_version\":2"), CacheReadKind::newer_schema},
      {"schema 2 and otherwise junk", "{\"schema_version\":2}", CacheReadKind::newer_schema},
      {"not JSON", "not json", CacheReadKind::unusable},
      {"unknown member", replaced("\"etag\"", "\"extra\":1,\"etag\""), CacheReadKind::unusable},
      {"config version 0", replaced("\"config_version\":8", "\"config_version\":0"), CacheReadKind::unusable},
      {"empty body", replaced(cache_.body_base64url, ""), CacheReadKind::unusable},
      {"invalid binding", replaced("https://api.norvale.test", "https://API"), CacheReadKind::unusable},
      {"bad boot identity", replaced("\"boot-1\"", "\" boot\""), CacheReadKind::unusable},
      {"negative time", replaced("\"validated_monotonic_millis\":5000", "\"validated_monotonic_millis\":-1"),
       CacheReadKind::unusable},
  };
  for (const Case& c : cases) {
    store_.put(kConfigCacheDocument, c.doc);
    EXPECT_EQ(config_cache_read(store_).kind, c.kind) << c.what;
  }
  // Set after the table, because it affects the next read, whatever the store holds.
  store_.fail_next_read({StoreErrorKind::io, 5});
  const CacheRead failed = config_cache_read(store_);
  EXPECT_EQ(failed.kind, CacheReadKind::storage_failure);
  EXPECT_EQ(failed.store.io_code, 5);
  // A new store is needed, as the fixture's still holds the last case's document.
  testing::ConfigMemoryStore empty;
  EXPECT_EQ(config_cache_read(empty).kind, CacheReadKind::absent);
}

TEST_F(CacheTest, WriteRefusesOversizeAndUnserializable) {
  // The body alone takes up the 98,304 bytes of the limit, so the other members push the document
  // over it.
  cache_.body_base64url = std::string(98'304, 'A');
  Checked<void, ConfigError> w = config_cache_write(store_, cache_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.failure().message.text(), "SDK config cache exceeds its size bound");
  // A short body again, so that only the tag can be at fault: the byte 0xff never occurs in UTF-8.
  cache_.body_base64url = "ok";
  cache_.etag = "\xff";
  w = config_cache_write(store_, cache_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.failure().message.text(), "SDK config cache does not serialize");
  // Covers both refusals above: neither reached the store.
  EXPECT_EQ(store_.writes(), 0);
  store_.fail_next_write({StoreErrorKind::io, 28});
  // Writing does not compare the tag with the body, so this cache serializes and the failure comes
  // from the store.
  cache_.etag = "x";
  w = config_cache_write(store_, cache_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.failure().kind, ConfigErrorKind::storage);
  EXPECT_EQ(w.failure().store.io_code, 28);
}

// Each edit passes the checks before the one it aims at, which shows their order as well as their
// messages.
TEST_F(CacheTest, CheckBody) {
  Checked<ConfigRecord> record = config_cache_check_body(crypto_, cache_);
  ASSERT_TRUE(record) << failure_text(record);
  EXPECT_EQ(record->body, Bytes(body_.begin(), body_.end()));
  EXPECT_EQ(record->config.config_version, 8);

  struct Case {
    const char* what;
    void (*edit)(PersistedCache&);
    std::string_view message;
  };
  // The first case swaps in another valid character, so decoding succeeds and the tag disagrees.
  // The second uses '+', which belongs to plain base64 but not to base64url, so decoding itself
  // fails.
  const Case cases[] = {
      {"one character changed", [](PersistedCache& c) { c.body_base64url[10] = c.body_base64url[10] == 'A' ? 'B' : 'A'; },
       "SDK config cache body and ETag disagree"},
      {"not base64url", [](PersistedCache& c) { c.body_base64url[10] = '+'; }, "invalid base64url character"},
      {"version differs", [](PersistedCache& c) { c.config_version = 9; },
       "SDK config cache version disagrees with its body"},
      {"binding differs", [](PersistedCache& c) { c.binding.app_id = "com.other.app"; },
       "SDK config binding does not match"},
  };
  for (const Case& c : cases) {
    PersistedCache edited = cache_;
    c.edit(edited);
    EXPECT_EQ(failure_text(config_cache_check_body(crypto_, edited)), c.message) << c.what;
  }
  // A body that no longer meets the contract, with a matching tag.
  const std::string broken = testing::break_config(testing::config_spec_for(binding_), testing::ConfigRule::resolution);
  PersistedCache edited = cache_;
  edited.body_base64url = base64url_encode(as_bytes(broken));
  // With the old tag the check would stop at the mismatch and never reach the contract.
  edited.etag = testing::openssl_config_etag(broken);
  EXPECT_EQ(failure_text(config_cache_check_body(crypto_, edited)), "SDK config module resolution is inconsistent");
}

// Runs an observation and the state made from it for each clock reading, with the same checked
// record throughout.
TEST_F(CacheTest, Freshness) {
  const ConfigRecord record = *config_cache_check_body(crypto_, cache_);
  constexpr std::uint64_t kHour = 3'600'000;
  struct Case {
    const char* what;
    PersistedCache cache;
    ClockReading now;
    ConfigFreshness freshness;
    std::uint64_t age, refresh_in, expires_in;
    bool moved;  // the last-observed members brought forward
  };
  // With neither identity known, the boots count as the same, but the monotonic clock gives no
  // age.
  PersistedCache unknown = cache_;
  unknown.validated_boot_id.reset();
  unknown.last_observed_boot_id.reset();
  const std::string boot1 = "boot-1";
  const std::string boot2 = "boot-2";
  // Ages follow the larger usable clock. With the boot unknown now, the 90,000 ms on the monotonic
  // clock are ignored and the wall's 70,000 count, leaving 120,000 - 70,000 = 50,000. A wall clock
  // set back an hour within the boot still gives 30,000 from the monotonic clock; across a boot
  // nothing vouches for the time, so the state is expired although the age reads 0.
  const Case cases[] = {
      {"59,999 same boot", cache_, {boot1, kWall + 59'999, kMono + 59'999}, ConfigFreshness::fresh, 59'999, 1, 60'001, true},
      {"60,000", cache_, {boot1, kWall + 60'000, kMono + 60'000}, ConfigFreshness::stale, 60'000, 0, 60'000, true},
      {"120,000", cache_, {boot1, kWall + 120'000, kMono + 120'000}, ConfigFreshness::stale, 120'000, 0, 0, true},
      {"120,001", cache_, {boot1, kWall + 120'001, kMono + 120'001}, ConfigFreshness::expired, 120'001, 0, 0, true},
      {"monotonic ahead of wall", cache_, {boot1, kWall + 10, kMono + 70'000}, ConfigFreshness::stale, 70'000, 0, 50'000, true},
      {"new boot follows the wall", cache_, {boot2, kWall + 30'000, 10}, ConfigFreshness::fresh, 30'000, 30'000, 90'000, true},
      {"unknown boot now", cache_, {std::nullopt, kWall + 70'000, kMono + 90'000}, ConfigFreshness::stale, 70'000, 0, 50'000, true},
      {"wall set back in the boot", cache_, {boot1, kWall - kHour, kMono + 30'000}, ConfigFreshness::fresh, 30'000, 30'000, 90'000, true},
      {"wall set back across a boot", cache_, {boot2, kWall - kHour, 10}, ConfigFreshness::expired, 0, 60'000, 120'000, false},
      {"unknown on both sides", unknown, {std::nullopt, kWall + 70'000, kMono + 10}, ConfigFreshness::stale, 70'000, 0, 50'000, true},
      {"unknown, monotonic fell, wall back", unknown, {std::nullopt, kWall - 1, kMono - 1}, ConfigFreshness::expired, 0, 60'000, 120'000, false},
  };
  for (const Case& c : cases) {
    const CacheObservation o = config_cache_observe(c.cache, c.now);
    const ConfigState s = config_state_from(o, record);
    ASSERT_TRUE(s.held) << c.what;
    EXPECT_EQ(s.freshness(), c.freshness) << c.what;
    EXPECT_EQ(s.held->age_ms, c.age) << c.what;
    EXPECT_EQ(s.held->refresh_in_ms, c.refresh_in) << c.what;
    EXPECT_EQ(s.held->expires_in_ms, c.expires_in) << c.what;
    // Both deadlines start from the current reading, even one from a wall clock that was set back.
    EXPECT_EQ(s.held->expires_at_wall_ms, c.now.wall_ms + c.expires_in) << c.what;
    EXPECT_EQ(s.held->expires_at_monotonic_ms, c.now.monotonic_ms + c.expires_in) << c.what;
    if (c.moved) {
      // In the case set back within the boot, the later stored wall reading must survive.
      EXPECT_EQ(o.cache.last_observed_wall_epoch_millis, std::max(c.now.wall_ms, c.cache.last_observed_wall_epoch_millis)) << c.what;
      EXPECT_EQ(o.cache.last_observed_monotonic_millis, c.now.monotonic_ms) << c.what;
      EXPECT_EQ(o.cache.last_observed_boot_id, c.now.boot_id) << c.what;
    } else {
      // Compares the whole cache, so a change to any member would show.
      EXPECT_EQ(o.cache, c.cache) << c.what;
    }
  }
}

TEST_F(CacheTest, DeadlinesSaturate) {
  const ConfigRecord record = *config_cache_check_body(crypto_, cache_);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  cache_.validated_wall_epoch_millis = cache_.last_observed_wall_epoch_millis = kMax - 10;
  const ConfigState s = config_state_from(config_cache_observe(cache_, {"boot-1", kMax - 5, kMax}), record);
  // The validated monotonic reading is still kMono, so that clock gives the far larger age; the
  // wall clock has moved only 5 ms.
  EXPECT_EQ(s.held->age_ms, kMax - kMono);
  EXPECT_EQ(s.freshness(), ConfigFreshness::expired);
  // Now both clocks show 5 ms, so the configuration is fresh with 119,995 ms left. Adding that to
  // either reading would overflow, and both deadlines stop at the maximum.
  cache_.validated_monotonic_millis = kMax - 5;
  const ConfigState t = config_state_from(config_cache_observe(cache_, {"boot-1", kMax - 5, kMax}), record);
  EXPECT_EQ(t.freshness(), ConfigFreshness::fresh);
  EXPECT_EQ(t.held->expires_at_wall_ms, kMax);
  EXPECT_EQ(t.held->expires_at_monotonic_ms, kMax);
}

}  // namespace
}  // namespace mivo
