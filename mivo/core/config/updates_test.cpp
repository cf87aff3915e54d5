/*
 * Runs the cache operations against the memory store and once against real files, then checks the
 * module gate and the slot's view. Bodies are generated with a chosen version and tagged by a
 * separate OpenSSL helper, and clock readings are passed in, so bytes, versions and time are all
 * under the test's control. Inside one test the steps build on the document left by the step
 * before, so their order matters. Many refusals are checked twice, by the error and by what the
 * store holds afterwards.
 */
#include "mivo/core/config/updates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mivo/core/config/testing/config_generator.h"
#include "mivo/core/config/testing/memory_store.h"
#include "mivo/core/text/base64.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"
#include "mivo/windows/document_store.h"

namespace mivo {
namespace {

// The wall and monotonic values lie far apart, so a deadline taken from the wrong clock would fail
// the comparisons below.
constexpr std::uint64_t kUpdatesWall = 1'700'000'000'000;
constexpr std::uint64_t kUpdatesMono = 5'000;
const ClockReading kNow{std::string("boot-1"), kUpdatesWall, kUpdatesMono};

// GoogleTest builds a new fixture for each test, so store_ starts empty with both counters at
// zero.
class UpdatesTest : public ::testing::Test {
 protected:
  // Equal arguments must give equal bytes: VersionSequence stores version 8 twice and expects the
  // second to pass as the same body.
  std::string body(std::int64_t version, std::string_view variant = "") {
    testing::ConfigSpec spec = testing::config_spec_for(binding_);
    spec.config_version = version;
    spec.trailer = std::string(variant);  // white space keeps the contract, changes the bytes
    return testing::generate_config(spec);
  }
  // The tag is computed from the same text, so it matches the body; a test that needs a wrong tag
  // calls config_cache_store itself.
  Checked<ConfigState, ConfigError> store(const DocumentStore& s, const std::string& b, const ClockReading& now = kNow) {
    return config_cache_store(s, crypto_, binding_, as_bytes(b), testing::openssl_config_etag(b), now);
  }
  // For refused results only: it takes the failure without asking whether there is one.
  static ConfigErrorKind kind(const Checked<ConfigState, ConfigError>& r) { return r.failure().kind; }

  testing::OpenSslHostCrypto crypto_;
  testing::ConfigMemoryStore store_;
  SdkConfigBinding binding_ = testing::test_binding();
};

TEST_F(UpdatesTest, StoreThenLoad) {
  // An empty store is no error for a load; it gives a state that holds no configuration.
  Checked<ConfigState, ConfigError> empty = config_cache_load(store_, crypto_, binding_, kNow);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->held);

  const std::string b = body(8);
  Checked<ConfigState, ConfigError> stored = store(store_, b);
  ASSERT_TRUE(stored) << failure_text(Checked<void>(stored.failure().message));
  EXPECT_EQ(stored->freshness(), ConfigFreshness::fresh);
  // Stored and observed at the same reading, so no time has passed.
  EXPECT_EQ(stored->held->age_ms, 0u);

  // Both clocks advance by 1,000 ms within one boot. That gives the age of 1,000 and moves the
  // observed monotonic time from 5,000 to the 6000 searched for in the document below.
  const ClockReading later{std::string("boot-1"), kUpdatesWall + 1'000, kUpdatesMono + 1'000};
  Checked<ConfigState, ConfigError> loaded = config_cache_load(store_, crypto_, binding_, later);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->held);
  EXPECT_EQ(loaded->held->age_ms, 1'000u);
  EXPECT_EQ(loaded->held->record.body, Bytes(b.begin(), b.end()));
  // The observation moved forward and was written back.
  EXPECT_NE(store_.get(kConfigCacheDocument)->find("\"last_observed_monotonic_millis\":6000"), std::string::npos);
}

// All steps share one store, so each is judged against the last accepted document. Version 8 goes
// in, 7 and an altered 8 are refused, the original 8 is accepted again, and 9 moves the version
// forward.
TEST_F(UpdatesTest, VersionSequence) {
  struct Step {
    std::int64_t version;
    std::string_view variant;
    std::optional<ConfigErrorKind> error;
  };
  const Step steps[] = {
      {8, "", std::nullopt},
      {7, "", ConfigErrorKind::rollback},
      {8, " ", ConfigErrorKind::equivocation},
      {8, "", std::nullopt},
      {9, "", std::nullopt},
  };
  for (const Step& s : steps) {
    // Taken before the call to show that a refusal leaves the document byte for byte as it was.
    // The first step finds no document, hence the empty default.
    const std::string before = store_.get(kConfigCacheDocument).value_or("");
    Checked<ConfigState, ConfigError> r = store(store_, body(s.version, s.variant));
    if (s.error) {
      ASSERT_FALSE(r) << s.version;
      EXPECT_EQ(kind(r), *s.error);
      EXPECT_EQ(*store_.get(kConfigCacheDocument), before);
    } else {
      ASSERT_TRUE(r) << s.version;
      EXPECT_EQ(r->held->record.config.config_version, s.version);
    }
  }
  EXPECT_EQ(config_error_outcome(ConfigError::of(ConfigErrorKind::rollback)).code, "config_rollback");
  EXPECT_EQ(config_error_outcome(ConfigError::of(ConfigErrorKind::equivocation)).code, "config_equivocation");
}

TEST_F(UpdatesTest, StoreRefusals) {
  const std::string b = body(8);
  // The body is valid and only the tag is wrong, being that of the text with one more space.
  Checked<ConfigState, ConfigError> r =
      config_cache_store(store_, crypto_, binding_, as_bytes(b), testing::openssl_config_etag(b + " "), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure().message.text(), "SDK config ETag does not match the exact body");
  SdkConfigBinding other = binding_;
  // A well-formed binding, but not the one the body was generated for.
  other.app_id = "com.other.app";
  r = config_cache_store(store_, crypto_, other, as_bytes(b), testing::openssl_config_etag(b), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure().message.text(), "SDK config binding does not match");
  // The app id still differs as well. The message about the origin shows that the binding itself
  // is checked before it is compared with the body.
  other.server_origin = "";
  r = config_cache_store(store_, crypto_, other, as_bytes(b), testing::openssl_config_etag(b), kNow);
  EXPECT_EQ(r.failure().message.text(), "SDK config binding server origin is invalid");
  // The three refusals came before any write.
  EXPECT_EQ(store_.writes(), 0);

  // A previous cache of another binding is replaced, not compared.
  ASSERT_TRUE(store(store_, body(9)));
  // Only the origin differs from the cached binding, and that is enough for version 8 to follow 9.
  // Under the same binding it would be a rollback.
  SdkConfigBinding moved = binding_;
  moved.server_origin = "https://moved.test";
  EXPECT_TRUE(config_cache_store(store_, crypto_, moved, as_bytes(b), testing::openssl_config_etag(b), kNow));
}

TEST_F(UpdatesTest, EditedCacheIsDeletedOnLoadAndReplacedOnStore) {
  ASSERT_TRUE(store(store_, body(8)));
  std::string doc = *store_.get(kConfigCacheDocument);
  // Edits the version field beside the body while the encoded body still says 8. Both texts are 18
  // characters long; if the document's layout changed and find missed, replace would throw
  // std::out_of_range.
  doc.replace(doc.find("\"config_version\":8"), 18, "\"config_version\":5");
  store_.put(kConfigCacheDocument, doc);
  Checked<ConfigState, ConfigError> loaded = config_cache_load(store_, crypto_, binding_, kNow);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->held);
  EXPECT_FALSE(store_.get(kConfigCacheDocument));

  // A damaged previous cache does not block a lower version.
  store_.put(kConfigCacheDocument, doc);
  // Version 3 is below both the edited 5 and the 8 in the body, so it passes only because the
  // damaged cache has no say.
  EXPECT_TRUE(store(store_, body(3)));
  // Another binding's cache is deleted on load.
  SdkConfigBinding moved = binding_;
  // One differing field makes the binding another one, though the cached document itself is
  // intact.
  moved.bootstrap_generation = "gen-2";
  loaded = config_cache_load(store_, crypto_, moved, kNow);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->held);
  EXPECT_FALSE(store_.get(kConfigCacheDocument));
}

// A load treats the newer document as nothing held, while store and revalidate refuse with
// newer_schema. All three must leave it in place.
TEST_F(UpdatesTest, NewerSchemaCacheIsNeverWritten) {
  const std::string newer = "{\"schema_version\":2,\"future\":true}";
  store_.put(kConfigCacheDocument, newer);
  Checked<ConfigState, ConfigError> loaded = config_cache_load(store_, crypto_, binding_, kNow);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->held);
  Checked<ConfigState, ConfigError> stored = store(store_, body(8));
  ASSERT_FALSE(stored);
  EXPECT_EQ(kind(stored), ConfigErrorKind::newer_schema);
  EXPECT_EQ(config_error_outcome(stored.failure()),
            (ConfigOutcome{"cache_newer_schema", ConfigOutcomeClass::newer_schema}));
  // The tag does not matter here, as the schema is decided before any tag is compared.
  Checked<ConfigState, ConfigError> revalidated =
      config_cache_revalidate(store_, crypto_, binding_, testing::openssl_config_etag("x"), kNow);
  EXPECT_EQ(kind(revalidated), ConfigErrorKind::newer_schema);
  EXPECT_EQ(*store_.get(kConfigCacheDocument), newer);
  // put does not count, so zero covers all three calls. The counters would also catch a rewrite
  // with identical bytes, which comparing the text cannot.
  EXPECT_EQ(store_.writes(), 0);
  EXPECT_EQ(store_.removes(), 0);
}

TEST_F(UpdatesTest, Revalidate) {
  const std::string b = body(8);
  const std::string tag = testing::openssl_config_etag(b);
  // With nothing cached, there is nothing a 304 could confirm.
  Checked<ConfigState, ConfigError> none = config_cache_revalidate(store_, crypto_, binding_, tag, kNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(kind(none), ConfigErrorKind::no_cache);
  EXPECT_EQ(config_error_outcome(none.failure()),
            (ConfigOutcome{"cache_storage_failure", ConfigOutcomeClass::retryable}));

  ASSERT_TRUE(store(store_, b));
  // After a reboot the monotonic clock has fallen from 5,000 to 42 while the wall clock is 500,000
  // ms ahead. The age must still be 0, because a confirmation replaces the old stamps and does not
  // measure from them.
  const ClockReading later{std::string("boot-2"), kUpdatesWall + 500'000, 42};
  Checked<ConfigState, ConfigError> fresh = config_cache_revalidate(store_, crypto_, binding_, tag, later);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->freshness(), ConfigFreshness::fresh);
  EXPECT_EQ(fresh->held->age_ms, 0u);
  const std::string doc = *store_.get(kConfigCacheDocument);
  EXPECT_NE(doc.find("\"validated_boot_id\":\"boot-2\""), std::string::npos);
  EXPECT_NE(doc.find("\"validated_monotonic_millis\":42"), std::string::npos);

  Checked<ConfigState, ConfigError> r =
      config_cache_revalidate(store_, crypto_, binding_, testing::openssl_config_etag("x"), later);
  EXPECT_EQ(r.failure().message.text(), "SDK config 304 ETag does not match the cache");
  SdkConfigBinding moved = binding_;
  // The tag is the right one, so only the binding can be the reason for the refusal.
  moved.key_thumbprint = testing::openssl_digest_text("another key");
  r = config_cache_revalidate(store_, crypto_, moved, tag, later);
  EXPECT_EQ(r.failure().message.text(), "SDK config 304 cache binding changed");
  // An edited body fails the check and stays for the next load to delete.
  std::string edited = doc;
  edited.replace(edited.find("\"config_version\":8"), 18, "\"config_version\":5");
  store_.put(kConfigCacheDocument, edited);
  r = config_cache_revalidate(store_, crypto_, binding_, tag, later);
  EXPECT_EQ(r.failure().message.text(), "SDK config cache version disagrees with its body");
  EXPECT_EQ(*store_.get(kConfigCacheDocument), edited);
  // An unusable one is deleted and counts as no cache.
  store_.put(kConfigCacheDocument, "junk");
  // The same call that failed with an invalid error on the edited document now gives no_cache,
  // since this text cannot be read as a cache at all.
  r = config_cache_revalidate(store_, crypto_, binding_, tag, later);
  EXPECT_EQ(kind(r), ConfigErrorKind::no_cache);
  EXPECT_FALSE(store_.get(kConfigCacheDocument));
}

// Each case uses its own store with one seeded document and one injected failure, so the failing
// step is known. The store's error must reach the caller unchanged, and the seed must still be
// there.
TEST_F(UpdatesTest, InjectedStoreFailures) {
  const StoreError io{StoreErrorKind::io, 5};
  const std::string b = body(8);
  struct Case {
    const char* what;
    std::string seed;  // the document before the call, empty for none
    void (*inject)(testing::ConfigMemoryStore&, StoreError);
    int operation;  // 0 load, 1 store, 2 revalidate
  };
  ASSERT_TRUE(store(store_, b));
  // A valid cache observed at kNow, used as the seed wherever the call has to get past the read.
  const std::string good = *store_.get(kConfigCacheDocument);
  // These lambdas capture nothing, which lets them convert to the plain function pointer in Case.
  const auto on_read = [](testing::ConfigMemoryStore& s, StoreError e) { s.fail_next_read(e); };
  const auto on_write = [](testing::ConfigMemoryStore& s, StoreError e) { s.fail_next_write(e); };
  const auto on_remove = [](testing::ConfigMemoryStore& s, StoreError e) { s.fail_next_remove(e); };
  const Case cases[] = {
      {"load read", good, on_read, 0},
      {"load observation write", good, on_write, 0},
      {"load delete of junk", "junk", on_remove, 0},
      {"store read", good, on_read, 1},
      {"store write", good, on_write, 1},
      {"store delete of junk", "junk", on_remove, 1},
      {"revalidate read", good, on_read, 2},
      {"revalidate write", good, on_write, 2},
      {"revalidate delete of junk", "junk", on_remove, 2},
  };
  // One second after the seed was stored, so the observation changes the cache and a load has
  // something to write. At kNow the "load observation write" case might not reach its failure.
  const ClockReading later{std::string("boot-1"), kUpdatesWall + 1'000, kUpdatesMono + 1'000};
  for (const Case& c : cases) {
    testing::ConfigMemoryStore s;
    s.put(kConfigCacheDocument, c.seed);
    c.inject(s, io);
    // The store case sends version 9 over the seeded 8, so no version rule can refuse it before
    // the injected failure does. Revalidate uses the tag of the seeded body for the same reason.
    Checked<ConfigState, ConfigError> r =
        c.operation == 0   ? config_cache_load(s, crypto_, binding_, later)
        : c.operation == 1 ? config_cache_store(s, crypto_, binding_, as_bytes(body(9)),
                                                testing::openssl_config_etag(body(9)), later)
                           : config_cache_revalidate(s, crypto_, binding_, testing::openssl_config_etag(b), later);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(kind(r), ConfigErrorKind::storage) << c.what;
    // Both the kind and the number of the store's error are compared, not just the storage kind.
    EXPECT_EQ(r.failure().store, io) << c.what;
    EXPECT_EQ(config_load_error_outcome(r.failure()).code, "cache_storage_failure");
    EXPECT_EQ(*s.get(kConfigCacheDocument), c.seed) << c.what;
  }
  // An invalid binding on load is reported as a storage failure, too.
  SdkConfigBinding bad = binding_;
  bad.app_id = "x";
  // store_ still holds the good cache, yet the binding is refused before it is read.
  Checked<ConfigState, ConfigError> r = config_cache_load(store_, crypto_, bad, kNow);
  EXPECT_EQ(kind(r), ConfigErrorKind::invalid);
  // The same error has two outcomes: retryable when treated as a load error, rejected by the
  // general mapping.
  EXPECT_EQ(config_load_error_outcome(r.failure()).code, "cache_storage_failure");
  EXPECT_EQ(config_error_outcome(r.failure()), (ConfigOutcome{"invalid_response", ConfigOutcomeClass::rejected}));
}

TEST_F(UpdatesTest, OnTheFileStore) {
  // mkdtemp replaces the trailing X characters in place, so the pattern has to be a writable
  // string; afterwards it holds the directory's real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "mivo-config-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const int dir = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  {
    // The inner block ends the store's life before the test closes the descriptor and removes the
    // directory.
    windows::FileDocumentStore files(dir);
    const std::string b = body(8);
    ASSERT_TRUE(store(files, b));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(pattern) / "sdk_config_cache.json"));
    Checked<ConfigState, ConfigError> loaded = config_cache_load(files, crypto_, binding_, kNow);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->held);
    EXPECT_EQ(loaded->held->record.config.config_version, 8);
    // Works on the file written above, and the rollback check after it needs version 8 to be still
    // in place.
    EXPECT_TRUE(config_cache_revalidate(files, crypto_, binding_, testing::openssl_config_etag(b), kNow));
    EXPECT_EQ(kind(store(files, body(7))), ConfigErrorKind::rollback);
  }
  ::close(dir);
  std::filesystem::remove_all(pattern);
}

// Validates a generated configuration once and then edits the parsed record directly. The gate
// judges the record as given, so the edits can create combinations without generating new bodies.
TEST(ModuleGate, EffectiveSet) {
  testing::OpenSslHostCrypto crypto;
  const SdkConfigBinding binding = testing::test_binding();
  testing::ConfigSpec spec = testing::config_spec_for(binding);
  WindowsSdkConfig config = *validate_sdk_config(crypto, testing::generate_config(spec));
  EffectiveModules set = config_module_enabled(config);
  EXPECT_TRUE(set.enabled(SdkModule::sdk));
  EXPECT_TRUE(set.enabled(SdkModule::referrals));
  EXPECT_TRUE(set.enabled(SdkModule::paid_attribution));
  EXPECT_FALSE(set.enabled(SdkModule::push_registration));
  EXPECT_FALSE(set.enabled(SdkModule::integrity_evidence));

  // Even a record that claims them gets neither; no "sdk" module turns all off.
  for (SdkConfigModule& m : config.modules) m.enabled = true;
  set = config_module_enabled(config);
  EXPECT_FALSE(set.enabled(SdkModule::push_registration));
  EXPECT_FALSE(set.enabled(SdkModule::integrity_evidence));
  EXPECT_TRUE(set.enabled(SdkModule::activity));
  // The first entry is "sdk". Turning it off clears the whole set although the other entries are
  // still enabled.
  config.modules[0].enabled = false;
  EXPECT_EQ(config_module_enabled(config), EffectiveModules{});
  // Erasing the entry gives the same empty set, so missing and disabled are equal.
  config.modules.erase(config.modules.begin());
  EXPECT_EQ(config_module_enabled(config), EffectiveModules{});
  // Would fail if the enumerators and the name table were shifted against each other at this
  // position.
  EXPECT_EQ(sdk_module_name(SdkModule::campaign_share_assets), "campaign_share_assets");
}

TEST(ModuleGate, SlotViewAndDeadlines) {
  testing::OpenSslHostCrypto crypto;
  testing::ConfigMemoryStore store;
  const SdkConfigBinding binding = testing::test_binding();
  testing::ConfigSpec spec = testing::config_spec_for(binding);
  // The stale limit of 120 seconds sets both deadlines, 120'000 ms after kNow on each clock; the
  // 60 seconds do not enter into them.
  spec.refresh_after_seconds = 60;
  spec.max_stale_seconds = 120;
  const std::string b = testing::generate_config(spec);

  ConfigSlot slot;
  // A slot that was never loaded reads as unavailable and offers no modules.
  ConfigView view = config_freshness(slot, kNow);
  EXPECT_EQ(view.freshness, ConfigFreshness::unavailable);
  EXPECT_FALSE(view.modules);

  slot.state = *config_cache_store(store, crypto, binding, as_bytes(b), testing::openssl_config_etag(b), kNow);
  // An error code from a failed attempt can stand beside a configuration still in force; the view
  // must show both.
  slot.last_error_code = "invalid_response";
  view = config_freshness(slot, kNow);
  EXPECT_EQ(config_freshness_word(view.freshness), "fresh");
  EXPECT_EQ(view.expires_at_wall_ms, kUpdatesWall + 120'000);
  EXPECT_EQ(view.expires_at_monotonic_ms, kUpdatesMono + 120'000);
  EXPECT_EQ(view.config_version, 1);
  EXPECT_EQ(view.last_error_code, "invalid_response");
  ASSERT_TRUE(view.modules);

  struct Case {
    std::uint64_t wall, mono;
    bool usable;
  };
  // One millisecond before both deadlines the modules are usable. Reaching either deadline ends
  // that, even while the other clock has not moved, so the limits are exclusive and independent.
  const Case cases[] = {{kUpdatesWall + 119'999, kUpdatesMono + 119'999, true},
                        {kUpdatesWall + 120'000, kUpdatesMono, false},
                        {kUpdatesWall, kUpdatesMono + 120'000, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(config_module_enabled_or_absent(slot, {std::string("boot-1"), c.wall, c.mono}).has_value(), c.usable);
  }
  // An expired state publishes no deadlines, no version and no modules.
  slot.state->held->freshness = ConfigFreshness::expired;
  // kNow is well before both deadlines, so the stored freshness alone must hide the fields.
  view = config_freshness(slot, kNow);
  EXPECT_EQ(view.freshness, ConfigFreshness::expired);
  EXPECT_FALSE(view.expires_at_wall_ms);
  EXPECT_FALSE(view.config_version);
  EXPECT_FALSE(view.modules);

  // Afterwards the slot reads as one that was never loaded.
  config_state_clear(slot);
  EXPECT_FALSE(slot.state);
  EXPECT_EQ(config_freshness(slot, kNow).freshness, ConfigFreshness::unavailable);
}

}  // namespace
}  // namespace mivo
