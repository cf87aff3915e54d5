/*
 * Runs the loading, resetting and updating of the local identity against a host kept in memory,
 * and checks both the returned state and what is left in storage. World holds the documents, key,
 * protector and crypto, and routes changes through one shared Budget, so a test can cut an
 * operation off after a chosen number of them or prove that none took place. The load and crash
 * tests prepare a damaged or half-finished directory, load again and pass the result to
 * expect_consistent. The tests on IdentityStateTest start from a first install and compare the
 * state in memory with the stored document after each change.
 */
#include "mivo/core/identity/identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mivo/core/identity/privacy_code.h"
#include "mivo/core/wire/checks/public_jwk.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

// Origins are compared exactly: one that differs just in letter case counts as another server and
// leads to a new root.
constexpr std::string_view kOrigin = "https://api.example.test";
const StoreError kIoError{StoreErrorKind::io, 5};

// An absent document and an empty one both give an empty string; use World::has where the
// difference matters.
std::string text_of(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The mutations of the store and the key provider share one budget: once it
// is spent every later mutation fails, as if the process had died there (or the
// storage had gone away). Reads always pass.
struct Budget {
  // The default is in effect unlimited. A test lowers it after its preparation, so that just the
  // operation under test is cut off.
  int left = std::numeric_limits<int>::max();
  // Counts the mutations let through, not the refused ones, and includes those that the wrapped
  // object then fails. Tests compare it before and after a call to show that nothing was tried.
  int used = 0;
  bool take() {
    if (left <= 0) return false;
    --left;
    ++used;
    return true;
  }
};

// Wraps another store and asks the budget before passing a change on. The methods are const, yet
// they can spend from the budget because it is held by reference. Both referenced objects must
// outlive the wrapper.
class BudgetStore final : public DocumentStore {
 public:
  BudgetStore(const DocumentStore& inner, Budget& budget) : inner_(inner), budget_(budget) {}
  Checked<std::optional<Bytes>, StoreError> read(std::string_view name, std::uint64_t max) const override {
    return inner_.read(name, max);
  }
  Checked<void, StoreError> write(std::string_view name, ByteView bytes) const override {
    // The check comes before the inner call, so a refused write leaves the old document whole; a
    // half-written document is not simulated.
    if (!budget_.take()) return kIoError;
    return inner_.write(name, bytes);
  }
  Checked<void, StoreError> remove(std::string_view name) const override {
    if (!budget_.take()) return kIoError;
    return inner_.remove(name);
  }

 private:
  const DocumentStore& inner_;
  Budget& budget_;
};

// Does the same for the key: creating and deleting spend from the budget, opening does not. A
// refusal is reported as a key failure, since this interface has no store error.
class BudgetKeys final : public KeyProvider {
 public:
  BudgetKeys(const KeyProvider& inner, Budget& budget) : inner_(inner), budget_(budget) {}
  Checked<OpenedInstallationKey, KeyError> open_key() const override { return inner_.open_key(); }
  Checked<OpenedInstallationKey, KeyError> create_key() const override {
    if (!budget_.take()) return KeyError::key_failure;
    return inner_.create_key();
  }
  Checked<void, KeyError> delete_key() const override {
    if (!budget_.take()) return KeyError::key_failure;
    return inner_.delete_key();
  }

 private:
  const KeyProvider& inner_;
  Budget& budget_;
};

// One data directory's worth of host: documents, key, protector and crypto,
// with the queue files counted instead of removed.
struct World {
  // Must be declared before the store, keys and protector, which take it in their initializers;
  // members are initialized in the order of declaration.
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  // Tests use this object directly to prepare or inspect the directory without spending from the
  // budget. The code under test gets budget_store instead.
  testing::MemoryDocumentStore store{log};
  testing::MemoryKeyProvider keys{KeyStorageKind::software, log};
  testing::EntropyBoundProtector protector{log};
  testing::SeededCrypto crypto{7};
  Budget budget;
  // The wrappers keep references to the members above, so a World has to stay where it was built:
  // a copy's wrappers would still point into the first one.
  BudgetStore budget_store{store, budget};
  BudgetKeys budget_keys{keys, budget};
  // Counts the removals that the budget let through, including one that then fails with
  // queue_failure.
  int queue_removals = 0;
  std::optional<StoreError> queue_failure;

  // Builds a host that refers to the members of this World and whose callback captures this, so it
  // must not be kept longer than the World. It can be built anew for each call, because the state
  // lives in the World.
  IdentityHost host() {
    return IdentityHost{budget_store, budget_keys, protector, crypto, "/data/event_queue.sqlite3", [this] {
                          // Removing the queue files is a mutation like the others, so an
                          // interruption can fall on it too.
                          if (!budget.take()) return Checked<void, StoreError>(kIoError);
                          // Counted before the injected failure is looked at, so that a test can
                          // see the step was reached even when it fails.
                          ++queue_removals;
                          if (queue_failure) return Checked<void, StoreError>(*queue_failure);
                          return Checked<void, StoreError>();
                        }};
  }
  Checked<LocalState, IdentityError> load(std::string_view origin = kOrigin) {
    return identity_load_local_state(host(), origin);
  }
  // Uses EXPECT because a fatal gtest assertion cannot be used in a function that returns a value.
  // After a failed load the test goes on with an empty LocalState, and the failure is already
  // recorded.
  LocalState loaded(std::string_view origin = kOrigin) {
    auto state = load(origin);
    EXPECT_TRUE(state.ok());
    return state.ok() ? std::move(state).value() : LocalState{};
  }
  std::string doc(std::string_view name) const { return text_of(store.document(name)); }
  // Writes past the budget. A failing ASSERT here returns from put alone, not from the test that
  // called it.
  void put(std::string_view name, std::string_view text) {
    ASSERT_TRUE(store.write(name, as_bytes(text)).ok());
  }
  bool has(std::string_view name) const { return store.document(name).has_value(); }
};

// The invariant every load must leave behind: one root whose key, identity and
// privacy code agree, and which a further load keeps as it is.
void expect_consistent(World& w, const LocalState& state) {
  // The fatal assertions in this helper end the helper only; the calling test continues.
  ASSERT_FALSE(state.identity.reset_pending);
  const auto read = identity_read(w.store);
  ASSERT_EQ(read.outcome, DocumentReadOutcome::present);
  EXPECT_EQ(*read.document, state.identity);
  auto key = w.keys.open_key();
  ASSERT_TRUE(key.ok());
  // Compares the key that the provider opens with the point in the state, then recomputes the
  // thumbprint from that point. Together these tie the actual key to the stored identity, not just
  // one copy of the thumbprint to another.
  EXPECT_EQ(key.value().key->public_key().value(), state.public_point);
  EXPECT_EQ(jwk_thumbprint(public_jwk_from_point(state.public_point), w.crypto), state.identity.key_thumbprint);
  EXPECT_EQ(state.privacy_code.bootstrap_generation, state.identity.bootstrap_generation);
  EXPECT_EQ(state.privacy_code.key_thumbprint, state.identity.key_thumbprint);
  // Recovers the code from its stored, protected form, which shows that the plain code in the
  // state is the one a later start would get back.
  auto code = privacy_code_recover({w.crypto, w.protector, w.store}, state.privacy_code);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code.value(), state.plain_code);
  EXPECT_EQ(state.plain_code.size(), kPrivacyCodeLength);

  // This load uses kOrigin, so the helper suits states made for that origin; with another one the
  // load would start a new root and the comparison would fail.
  auto again = w.load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().identity, state.identity);
  EXPECT_EQ(again.value().plain_code, state.plain_code);
}

// The versions leave room on both sides: tests later send a state version of 3, below the 5 here,
// and one of 8, above it. The activation time is left unset, so a test that needs one fills it in.
BootstrapResponse bootstrap(std::string installation_id = "ins_0123456789abcdef0123456789abcdef") {
  BootstrapResponse b;
  b.installation_id = std::move(installation_id);
  b.product_family_id = "norvale";
  b.app_variant_id = "windows";
  b.referral_code = "ABCDEFGH";
  b.personal_link = "https://r.example.test/r/ABCDEFGH";
  b.state_version = 5;
  b.policy_version = 2;
  return b;
}

// With nothing stored and no key there is no reset to carry out, so the queue files are left
// alone.
TEST(IdentityLoadTest, EmptyDirectoryMakesFirstInstall) {
  World w;
  const LocalState state = w.loaded();
  EXPECT_EQ(state.identity.root_reset_reason, RootResetReason::first_install);
  EXPECT_EQ(state.identity.sequence_reserved, 0U);
  EXPECT_EQ(state.identity.server_origin, kOrigin);
  EXPECT_FALSE(state.identity.installation.has_value());
  EXPECT_FALSE(state.privacy_code.registered);
  EXPECT_EQ(state.identity.bootstrap_generation.size(), 36U);
  // Index 14 is the first character of the third group, after 8 digits, a hyphen, 4 digits and a
  // hyphen. In a UUID it holds the version, here 4 for a random one.
  EXPECT_EQ(state.identity.bootstrap_generation[14], '4');
  EXPECT_EQ(state.key.storage, KeyStorageKind::software);
  EXPECT_EQ(w.queue_removals, 0);
  expect_consistent(w, state);
}

// Each case prepares the directory from a first install and says what the next
// load must end in.
TEST(IdentityLoadTest, Branches) {
  struct Case {
    std::string name;
    // Also gets the state of the first install, so that a case can alter a valid privacy code
    // document instead of making one up.
    std::function<void(World&, const LocalState&)> prepare;
    std::string_view origin;
    RootResetReason reason;
    bool same_root;  // the first install's generation survives
  };
  // When the identity document is unusable, the key decides the reason: without a key it counts as
  // a first install, with a key left over as lost local state. A damaged privacy code costs the
  // whole root, but one that is absent or belongs to an older root is simply made anew and the
  // root survives.
  const std::vector<Case> cases = {
      {"unchanged", [](World&, const LocalState&) {}, kOrigin, RootResetReason::first_install, true},
      {"corrupt identity, no key",
       [](World& w, const LocalState&) {
         w.put("installation_identity", "{\"schema_version\":0}");
         ASSERT_TRUE(w.keys.delete_key().ok());
       },
       kOrigin, RootResetReason::first_install, false},
      {"identity absent, key kept",
       [](World& w, const LocalState&) { ASSERT_TRUE(w.store.remove("installation_identity").ok()); }, kOrigin,
       RootResetReason::local_state_lost, false},
      {"identity not JSON, key kept", [](World& w, const LocalState&) { w.put("installation_identity", "{"); },
       kOrigin, RootResetReason::local_state_lost, false},
      {"key deleted outside", [](World& w, const LocalState&) { ASSERT_TRUE(w.keys.delete_key().ok()); }, kOrigin,
       RootResetReason::key_lost, false},
      {"key replaced outside", [](World& w, const LocalState&) { ASSERT_TRUE(w.keys.create_key().ok()); }, kOrigin,
       RootResetReason::key_mismatch, false},
      {"origin differs in case", [](World&, const LocalState&) {}, "https://API.example.test",
       RootResetReason::server_origin_changed, false},
      {"privacy code corrupt", [](World& w, const LocalState&) { w.put("privacy_support_code", "[]"); }, kOrigin,
       RootResetReason::key_lost, false},
      {"privacy code unreadable",
       [](World& w, const LocalState& s) {
         PrivacyCodeDocument d = s.privacy_code;
         // The binding still matches the root, so the document passes as current and the load
         // fails only when it tries to recover the code.
         d.protected_code = "AAAA";
         ASSERT_TRUE(privacy_code_write(w.store, d).ok());
       },
       kOrigin, RootResetReason::key_lost, false},
      {"privacy code of an older root",
       [](World& w, const LocalState& s) {
         PrivacyCodeDocument d = s.privacy_code;
         // Here the protected code is untouched but the generation differs, so the document is
         // treated as left over and not as damage to this root.
         d.bootstrap_generation = "0b0e6f2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
         ASSERT_TRUE(privacy_code_write(w.store, d).ok());
       },
       kOrigin, RootResetReason::first_install, true},
      {"privacy code absent",
       [](World& w, const LocalState&) { ASSERT_TRUE(w.store.remove("privacy_support_code").ok()); }, kOrigin,
       RootResetReason::first_install, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const LocalState first = w.loaded();
    // A document bound to the old root, planted to see whether the load deletes it.
    w.put("customer_user", "{\"kept\":true}");
    c.prepare(w, first);
    w.log->clear();
    const LocalState state = w.loaded(c.origin);
    EXPECT_EQ(state.identity.root_reset_reason, c.reason);
    EXPECT_EQ(state.identity.bootstrap_generation == first.identity.bootstrap_generation, c.same_root);
    EXPECT_EQ(state.identity.server_origin, c.origin);
    // Roots below "local_reset" leave the bound documents to go stale.
    EXPECT_EQ(w.doc("customer_user"), "{\"kept\":true}");
    EXPECT_EQ(w.queue_removals, 0);
    if (c.same_root) {
      // Only an untouched privacy code document is recovered; otherwise a new code is made.
      EXPECT_EQ(state.plain_code == first.plain_code, c.name == "unchanged");
    }
    // The helper loads again with kOrigin, which would replace the root in the case with the other
    // origin.
    if (c.origin == kOrigin) expect_consistent(w, state);
  }
}

// Pins the order of steps when the key is gone. The marker is written before anything is deleted,
// so that a start after an interruption knows a reset was under way and for what reason.
TEST(IdentityLoadTest, KeyLostWritesMarkerBeforeResetting) {
  World w;
  const LocalState first = w.loaded();
  ASSERT_TRUE(w.keys.delete_key().ok());
  w.log->clear();
  const LocalState state = w.loaded();
  // The documents are read twice: once by the load, and again when the reset begins, ahead of its
  // first write. The key is deleted even though opening it has just failed, and the old privacy
  // code goes before the new key is made.
  const std::vector<std::string> expected = {
      "store.read installation_identity", "store.read privacy_support_code", "store.read customer_user",
      "key.open",                         "store.read installation_identity", "store.read privacy_support_code",
      "store.read customer_user",         "store.write installation_identity", "key.delete",
      "store.delete privacy_support_code", "key.create"};
  const std::vector<std::string> entries = w.log->entries();
  ASSERT_GE(entries.size(), expected.size());
  std::vector<std::string> head;
  for (const std::string& e : entries) {
    // Hash calls are left out, so the comparison covers the order of document and key operations.
    if (e.starts_with("crypto.sha256")) continue;
    head.push_back(e);
    // Stops at the expected length; what follows the creation of the key is not pinned here.
    if (head.size() == expected.size()) break;
  }
  EXPECT_EQ(head, expected);
  EXPECT_EQ(state.identity.root_reset_reason, RootResetReason::key_lost);
}

// A marker alone is enough for the next load to finish the reset. The load is not told a reason;
// it takes privacy_deletion from the marker, and with it the duty to delete the bound documents
// and the queue files.
TEST(IdentityLoadTest, PendingMarkerResumesWithoutOpeningTheKeyFirst) {
  World w;
  const LocalState first = w.loaded();
  ASSERT_TRUE(identity_begin_reset(w.host(), first.binding(), RootResetReason::privacy_deletion, kOrigin).ok());
  const auto marker = identity_read(w.store);
  ASSERT_EQ(marker.outcome, DocumentReadOutcome::present);
  EXPECT_TRUE(marker.document->reset_pending);
  // The marker keeps the generation of the root being given up; the new one does not exist yet.
  EXPECT_EQ(marker.document->bootstrap_generation, first.identity.bootstrap_generation);
  w.put("customer_user", "{}");
  w.log->clear();
  const LocalState state = w.loaded();
  // The first key operation is the reset's delete, not an open.
  for (const std::string& e : w.log->entries()) {
    if (!e.starts_with("key.")) continue;
    EXPECT_EQ(e, "key.delete");
    break;
  }
  EXPECT_EQ(state.identity.root_reset_reason, RootResetReason::privacy_deletion);
  EXPECT_FALSE(w.has("customer_user"));
  EXPECT_EQ(w.queue_removals, 1);
  expect_consistent(w, state);
}

// An error is not the same as a loss. A key that is missing leads to a new root, as in the
// branches above, but a key or document that cannot be read now may be readable later, so the load
// has to give up without touching it. Newer schemas are treated likewise.
TEST(IdentityLoadTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(World&)> prepare;
    IdentityErrorKind kind;
  };
  // The inner lambda keeps a string_view, which is valid here because the names passed are string
  // literals.
  const auto newer = [](std::string_view name) {
    return [name](World& w) { w.put(name, "{\"schema_version\":2}"); };
  };
  const std::vector<Case> cases = {
      {"identity newer", newer("installation_identity"), IdentityErrorKind::newer_schema},
      {"privacy code newer", newer("privacy_support_code"), IdentityErrorKind::newer_schema},
      {"customer user newer", newer("customer_user"), IdentityErrorKind::newer_schema},
      {"identity unreadable",
       [](World& w) { w.store.fail(testing::StoreOp::read, "installation_identity", 0, kIoError); },
       IdentityErrorKind::storage},
      {"customer user unreadable",
       [](World& w) { w.store.fail(testing::StoreOp::read, "customer_user", 0, kIoError); },
       IdentityErrorKind::storage},
      {"key storage refuses", [](World& w) { w.keys.fail_next(testing::KeyOp::open, KeyError::key_failure); },
       IdentityErrorKind::key},
      {"protector fails", [](World& w) { w.protector.fail_next(false, SecretError::secret_failure); },
       IdentityErrorKind::secret_protection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const LocalState first = w.loaded();
    c.prepare(w);
    const std::string before = w.doc("installation_identity");
    // Taken after the first install, which has itself spent from the budget; the load under test
    // may add nothing to it.
    const int used = w.budget.used;
    auto state = w.load();
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.failure().kind, c.kind);
    // Nothing was written or deleted before the failure was found.
    EXPECT_EQ(w.budget.used, used);
    EXPECT_EQ(w.doc("installation_identity"), before);
  }
}

// The customer document is one that a local reset would delete. Its newer schema stops the reset
// even before the marker, as the unchanged count shows.
TEST(IdentityLoadTest, NewerSchemaStopsAResetBeforeAnything) {
  World w;
  const LocalState first = w.loaded();
  w.put("customer_user", "{\"schema_version\":3}");
  const int used = w.budget.used;
  auto reset = identity_root_reset(w.host(), first.identity, RootResetReason::local_reset, kOrigin);
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.failure().kind, IdentityErrorKind::newer_schema);
  EXPECT_EQ(w.budget.used, used);
}

// The store fails, or the process dies, after each write or delete of a load,
// a reset or a new root; the next load must end in one consistent root, and a
// reset whose marker was written completes with its reason.
TEST(IdentityCrashTest, EveryInterruptionEndsInOneRoot) {
  struct Scenario {
    std::string name;
    std::function<void(World&, const LocalState&)> prepare;
    // Runs the operation to be interrupted. It gets the first install's state because an explicit
    // reset needs that identity.
    std::function<Checked<LocalState, IdentityError>(World&, const LocalState&)> run;
    RootResetReason reason;  // of the root the interrupted operation was making
    bool has_marker;         // the operation writes a reset marker first
  };
  const auto load = [](World& w, const LocalState&) { return w.load(); };
  // The preparations use the raw store and keys, so their changes are not counted. The first five
  // scenarios let the load find the damage by itself; the last three call a reset or the making of
  // a root directly.
  const std::vector<Scenario> scenarios = {
      {"first install", [](World& w, const LocalState&) {
         ASSERT_TRUE(w.store.remove("installation_identity").ok());
         ASSERT_TRUE(w.store.remove("privacy_support_code").ok());
         ASSERT_TRUE(w.keys.delete_key().ok());
       }, load, RootResetReason::first_install, false},
      {"local state lost", [](World& w, const LocalState&) { ASSERT_TRUE(w.store.remove("installation_identity").ok()); },
       load, RootResetReason::local_state_lost, false},
      {"key lost", [](World& w, const LocalState&) { ASSERT_TRUE(w.keys.delete_key().ok()); }, load,
       RootResetReason::key_lost, true},
      {"key mismatch", [](World& w, const LocalState&) { ASSERT_TRUE(w.keys.create_key().ok()); }, load,
       RootResetReason::key_mismatch, true},
      {"privacy code corrupt", [](World& w, const LocalState&) { w.put("privacy_support_code", "{"); }, load,
       RootResetReason::key_lost, true},
      {"local reset", [](World&, const LocalState&) {},
       [](World& w, const LocalState& s) {
         return identity_root_reset(w.host(), s.identity, RootResetReason::local_reset, kOrigin);
       },
       RootResetReason::local_reset, true},
      {"privacy deletion", [](World&, const LocalState&) {},
       [](World& w, const LocalState& s) {
         return identity_root_reset(w.host(), s.identity, RootResetReason::privacy_deletion, kOrigin);
       },
       RootResetReason::privacy_deletion, true},
      {"new root", [](World&, const LocalState&) {},
       [](World& w, const LocalState&) { return identity_new_root(w.host(), RootResetReason::local_reset, kOrigin); },
       RootResetReason::local_reset, false},
  };
  for (const Scenario& s : scenarios) {
    // The whole operation's mutations, counted on an uninterrupted run.
    int total = 0;
    {
      World w;
      const LocalState first = w.loaded();
      s.prepare(w, first);
      const int before = w.budget.used;
      ASSERT_TRUE(s.run(w, first).ok()) << s.name;
      total = w.budget.used - before;
    }
    ASSERT_GT(total, 0) << s.name;
    // An operation with n mutations is cut after 0 to n - 1 of them. Since it needs all n to
    // finish, each of these runs has to fail.
    for (int allowed = 0; allowed < total; ++allowed) {
      SCOPED_TRACE(s.name + " interrupted after " + std::to_string(allowed));
      World w;
      const LocalState first = w.loaded();
      s.prepare(w, first);
      // Set after the preparation, so that the cut falls inside the operation.
      w.budget.left = allowed;
      auto interrupted = s.run(w, first);
      ASSERT_FALSE(interrupted.ok());
      // Looks at the directory as the interruption left it. The document may be missing
      // altogether, which counts as no marker.
      const auto after = identity_read(w.store);
      const bool marker = after.document && after.document->reset_pending;
      // Lifting the limit stands for the next start of the process, with storage as it was left.
      w.budget.left = std::numeric_limits<int>::max();
      const LocalState state = w.loaded();
      expect_consistent(w, state);
      // The marker is the first mutation of such an operation, so one allowed step is enough to
      // have written it. The second half of the condition also covers late interruptions, where
      // the marker may already have been replaced by the finished identity. With no step allowed
      // nothing has changed, and the load may keep the old root.
      if (marker || (s.has_marker && allowed >= 1)) {
        EXPECT_EQ(state.identity.root_reset_reason, s.reason);
      }
      // Once a single change has gone through, the old root must not come back in any scenario.
      if (allowed >= 1) {
        EXPECT_NE(state.identity.bootstrap_generation, first.identity.bootstrap_generation);
      }
    }
  }
}

// The deletions run in a fixed order, with the key after the dependent documents and the privacy
// code last.
TEST(IdentityResetTest, LocalResetDeletesDocumentsInOrderThenQueueFiles) {
  World w;
  const LocalState first = w.loaded();
  for (const char* name : {"referral_workflow", "referral_state", "sdk_config_cache", "attribution_touch",
                           "attribution_acquisition", "paid_evidence", "customer_user"}) {
    w.put(name, "{}");
  }
  w.log->clear();
  // The load accepts the planted documents and deletes nothing, so the deletions collected below
  // come from the reset.
  const LocalState state = w.loaded();
  auto reset = identity_root_reset(w.host(), state.identity, RootResetReason::local_reset, kOrigin);
  ASSERT_TRUE(reset.ok());
  std::vector<std::string> deletes;
  // Reads and writes are filtered out, which leaves the sequence of deletions.
  for (const std::string& e : w.log->entries()) {
    if (e.starts_with("store.delete") || e.starts_with("key.delete")) deletes.push_back(e);
  }
  EXPECT_EQ(deletes, (std::vector<std::string>{
                         "store.delete referral_workflow", "store.delete referral_state",
                         "store.delete sdk_config_cache", "store.delete attribution_touch",
                         "store.delete attribution_acquisition", "store.delete paid_evidence",
                         "store.delete customer_user", "key.delete", "store.delete privacy_support_code"}));
  EXPECT_EQ(w.queue_removals, 1);
  EXPECT_EQ(reset.value().identity.root_reset_reason, RootResetReason::local_reset);
  EXPECT_NE(reset.value().identity.bootstrap_generation, first.identity.bootstrap_generation);
}

// A reset stops at the first step that fails and reports the kind of that step.
TEST(IdentityResetTest, FailuresStopAtTheirStep) {
  struct Case {
    std::string name;
    std::function<void(World&)> inject;
    IdentityErrorKind kind;
    // Whether the removal of the queue files was reached, not whether it succeeded.
    bool queue_removed;
  };
  // The flags fix the place of the queue files in the order: a failed document deletion leaves
  // them untouched, while by the time the key is deleted they have already been dealt with.
  const std::vector<Case> cases = {
      {"document delete", [](World& w) { w.store.fail(testing::StoreOp::remove, "paid_evidence", 0, kIoError); },
       IdentityErrorKind::storage, false},
      {"queue file", [](World& w) { w.queue_failure = StoreError{StoreErrorKind::io, 13}; },
       IdentityErrorKind::storage, true},
      {"key delete", [](World& w) { w.keys.fail_next(testing::KeyOp::remove, KeyError::key_failure); },
       IdentityErrorKind::key, true},
      {"key create", [](World& w) { w.keys.fail_next(testing::KeyOp::create, KeyError::key_failure); },
       IdentityErrorKind::key, true},
      {"protector", [](World& w) { w.protector.fail_next(true, SecretError::secret_failure); },
       IdentityErrorKind::secret_protection, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const LocalState first = w.loaded();
    w.put("customer_user", "{}");
    c.inject(w);
    auto reset = identity_root_reset(w.host(), first.identity, RootResetReason::local_reset, kOrigin);
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.failure().kind, c.kind);
    EXPECT_EQ(w.queue_removals, c.queue_removed ? 1 : 0);
    // Storage failures carry the store's error along, whether it came from a document or from the
    // queue files.
    if (c.kind == IdentityErrorKind::storage) {
      EXPECT_EQ(reset.failure().store_error.kind, StoreErrorKind::io);
    }
  }
}

// Gives each test its own World after a first install. The functions under test change state_ and
// the store together, so the tests check both.
class IdentityStateTest : public ::testing::Test {
 protected:
  void SetUp() override { state_ = w_.loaded(); }
  // Reads past the budget, and gives an empty optional when the store has no usable identity
  // document.
  std::optional<IdentityDocument> stored() {
    auto read = identity_read(w_.store);
    return read.document;
  }
  World w_;
  LocalState state_;
};

// Applying an answer updates two documents: the identity gets the installation, and the privacy
// code is marked as registered.
TEST_F(IdentityStateTest, ApplyBootstrapRecordsInstallationAndRegistersCode) {
  BootstrapResponse b = bootstrap();
  // Lower-case letters and six fraction digits are accepted but stored in canonical form, so
  // .250000z becomes .250Z.
  b.activated_at = "2026-03-01t08:15:00.250000z";
  ASSERT_TRUE(identity_apply_bootstrap(w_.host(), state_, b).ok());
  ASSERT_TRUE(state_.identity.installation.has_value());
  EXPECT_EQ(state_.identity.installation->installation_id, b.installation_id);
  EXPECT_EQ(state_.identity.installation->state_version, 5);
  EXPECT_EQ(state_.identity.activated_at, "2026-03-01T08:15:00.250Z");
  EXPECT_TRUE(state_.privacy_code.registered);
  EXPECT_EQ(stored(), state_.identity);
  EXPECT_TRUE(privacy_code_read(w_.store).document->registered);

  // A later answer with a lower state version keeps the higher one but takes
  // the rest; the activation time once set is never replaced.
  BootstrapResponse later = bootstrap();
  // The two versions behave differently: the state version keeps the higher of 5 and 3, while the
  // policy version follows the latest answer from 2 to 9. A later state version of 8 is then
  // taken.
  later.state_version = 3;
  later.policy_version = 9;
  later.referral_code = "HGFEDCBA";
  later.personal_link = "https://r.example.test/r/HGFEDCBA";
  later.activated_at = "2027-01-01T00:00:00Z";
  ASSERT_TRUE(identity_apply_bootstrap(w_.host(), state_, later).ok());
  EXPECT_EQ(state_.identity.installation->state_version, 5);
  EXPECT_EQ(state_.identity.installation->policy_version, 9);
  EXPECT_EQ(state_.identity.installation->referral_code, "HGFEDCBA");
  EXPECT_EQ(state_.identity.installation->personal_link, later.personal_link);
  EXPECT_EQ(state_.identity.activated_at, "2026-03-01T08:15:00.250Z");
  later.state_version = 8;
  ASSERT_TRUE(identity_apply_bootstrap(w_.host(), state_, later).ok());
  EXPECT_EQ(state_.identity.installation->state_version, 8);
}

// Within one generation the installation id, product family and app variant are fixed by the first
// answer. The app variant that differs in letter case alone shows that the comparison is exact.
TEST_F(IdentityStateTest, ApplyBootstrapRefusals) {
  ASSERT_TRUE(identity_apply_bootstrap(w_.host(), state_, bootstrap()).ok());
  struct Case {
    std::string name;
    std::function<void(BootstrapResponse&)> mutate;
    std::function<void(World&)> inject;
    IdentityErrorKind kind;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"installation id", [](BootstrapResponse& b) { b.installation_id = "ins_fedcba9876543210fedcba9876543210"; },
       [](World&) {}, IdentityErrorKind::invalid, "bootstrap changed the installation within its generation"},
      {"product family", [](BootstrapResponse& b) { b.product_family_id = "other"; }, [](World&) {},
       IdentityErrorKind::invalid, "bootstrap changed the installation within its generation"},
      {"app variant", [](BootstrapResponse& b) { b.app_variant_id = "Windows"; }, [](World&) {},
       IdentityErrorKind::invalid, "bootstrap changed the installation within its generation"},
      {"store", [](BootstrapResponse& b) { b.policy_version = 7; },
       [](World& w) { w.store.fail(testing::StoreOp::write, "installation_identity", 0, kIoError); },
       IdentityErrorKind::storage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootstrapResponse b = bootstrap();
    c.mutate(b);
    c.inject(w_);
    // The cases share one state and one store; this works because a refused answer must leave both
    // as they were.
    const IdentityDocument before = state_.identity;
    auto applied = identity_apply_bootstrap(w_.host(), state_, b);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.failure().kind, c.kind);
    EXPECT_EQ(applied.failure().message.text(), c.message);
    EXPECT_EQ(state_.identity, before);
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(IdentityStateTest, ApplyBootstrapWithBadActivationTimeWritesNothing) {
  BootstrapResponse b = bootstrap();
  // Month 13 has the right shape but no such date exists. The time is checked before anything is
  // taken over, so not even the valid installation is recorded.
  b.activated_at = "2026-13-01T00:00:00Z";
  auto applied = identity_apply_bootstrap(w_.host(), state_, b);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.failure().kind, IdentityErrorKind::invalid);
  EXPECT_EQ(applied.failure().message.text(), "timestamp is not an RFC 3339 UTC instant");
  EXPECT_FALSE(state_.identity.installation.has_value());
  EXPECT_FALSE(stored()->installation.has_value());
}

// The identity is written before the privacy code. When the second write fails, the call reports
// it, but the first one stands and memory agrees with the store: the installation is applied and
// the code is still unregistered.
TEST_F(IdentityStateTest, RegistrationFailureKeepsTheAppliedIdentity) {
  w_.store.fail(testing::StoreOp::write, "privacy_support_code", 0, kIoError);
  auto applied = identity_apply_bootstrap(w_.host(), state_, bootstrap());
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.failure().kind, IdentityErrorKind::storage);
  EXPECT_TRUE(state_.identity.installation.has_value());
  EXPECT_EQ(stored(), state_.identity);
  EXPECT_FALSE(state_.privacy_code.registered);
}

// The first valid call creates the activation event; later calls succeed without any effect, so
// the event id stays the same for this root.
TEST_F(IdentityStateTest, RecordActivationOnce) {
  ASSERT_TRUE(identity_apply_bootstrap(w_.host(), state_, bootstrap()).ok());
  auto bad = identity_record_activation(w_.host(), state_, "yesterday");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.failure().kind, IdentityErrorKind::invalid);
  EXPECT_FALSE(state_.identity.activation_event.has_value());

  ASSERT_TRUE(identity_record_activation(w_.host(), state_, "2026-04-05t06:07:08z").ok());
  ASSERT_TRUE(state_.identity.activation_event.has_value());
  EXPECT_EQ(state_.identity.activated_at, "2026-04-05T06:07:08Z");
  EXPECT_EQ(state_.identity.activation_event->event_id.size(), 36U);
  EXPECT_EQ(stored(), state_.identity);

  const IdentityDocument once = state_.identity;
  // The unchanged count shows that the repeated call does not even rewrite the same document.
  const int used = w_.budget.used;
  ASSERT_TRUE(identity_record_activation(w_.host(), state_, "2027-01-01T00:00:00Z").ok());
  EXPECT_EQ(state_.identity, once);
  EXPECT_EQ(w_.budget.used, used);
}

// A time given by the bootstrap wins over the one passed in, but the activation event is still
// created, since the bootstrap does not make one.
TEST_F(IdentityStateTest, RecordActivationKeepsTheBootstrapTime) {
  BootstrapResponse b = bootstrap();
  b.activated_at = "2026-03-01T08:15:00Z";
  ASSERT_TRUE(identity_apply_bootstrap(w_.host(), state_, b).ok());
  ASSERT_TRUE(identity_record_activation(w_.host(), state_, "2027-01-01T00:00:00Z").ok());
  EXPECT_EQ(state_.identity.activated_at, "2026-03-01T08:15:00Z");
  EXPECT_TRUE(state_.identity.activation_event.has_value());
}

TEST_F(IdentityStateTest, ReserveSequence) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t needed;
    std::uint64_t stored;
    bool writes;
  };
  // The rows run in order on one state, so each starts from the mark left by the row before:
  // needing 1 moves it from 0 to 1024, and needing 1024 is then covered without a write. The last
  // row is above the mark and so writes, although the capped result is the same as before.
  const std::vector<Case> cases = {
      {0, 0, false},          // N equal to the stored mark
      {1, 1024, true},        // N + 1023
      {1024, 1024, false},    // still covered
      {kMaxSequence, kMaxSequence, true},
      {kMax - 5, kMaxSequence, true},  // saturates, then capped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needed);
    const int used = w_.budget.used;
    ASSERT_TRUE(identity_reserve_event_sequence(w_.host(), state_, c.needed).ok());
    EXPECT_EQ(state_.identity.sequence_reserved, c.stored);
    EXPECT_EQ(stored()->sequence_reserved, c.stored);
    EXPECT_EQ(w_.budget.used - used, c.writes ? 1 : 0);
  }
  // Near 2^64 from a fresh root: the addition saturates before the cap.
  World other;
  LocalState fresh = other.loaded();
  ASSERT_TRUE(identity_reserve_event_sequence(other.host(), fresh, kMax - 1).ok());
  EXPECT_EQ(fresh.identity.sequence_reserved, kMaxSequence);
}

// The mark in memory must not run ahead of the stored one; otherwise sequence numbers could be
// given out that a restart would hand out again.
TEST_F(IdentityStateTest, ReserveFailureKeepsTheMark) {
  w_.store.fail(testing::StoreOp::write, "installation_identity", 0, kIoError);
  auto reserved = identity_reserve_event_sequence(w_.host(), state_, 10);
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.failure().kind, IdentityErrorKind::storage);
  EXPECT_EQ(state_.identity.sequence_reserved, 0U);
}

// The runtime's copy carries what the event side and the views read: the
// activation event, the reservation, and how far the key can be trusted.
TEST_F(IdentityStateTest, RuntimeStateCarriesProtectionAndReservation) {
  ASSERT_TRUE(identity_apply_bootstrap(w_.host(), state_, bootstrap()).ok());
  ASSERT_TRUE(identity_record_activation(w_.host(), state_, "2026-04-05T06:07:08Z").ok());
  // Needing 5 reserves up to 5 + 1023 = 1028, the value expected in the copy.
  ASSERT_TRUE(identity_reserve_event_sequence(w_.host(), state_, 5).ok());
  struct Case {
    KeyStorageKind storage;
    std::string protection;
    bool lower;
  };
  const Case cases[] = {{KeyStorageKind::tpm, "tpm", false}, {KeyStorageKind::software, "software", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protection);
    // Overwrites just the reported storage kind, so both answers can be checked with the same
    // software key. Only the software kind lowers the confidence.
    state_.key.storage = c.storage;
    const InstallationState s = installation_state(state_);
    EXPECT_EQ(s.credential_protection, c.protection);
    EXPECT_EQ(s.lower_confidence, c.lower);
    EXPECT_EQ(s.sequence_reserved, 1028U);
    EXPECT_EQ(s.activation_event_id, state_.identity.activation_event->event_id);
  }
}

// Each internal kind has its counterpart at runtime, and for an invalid one the message is carried
// over as well.
TEST(IdentityErrorTest, MapsToTheRuntimeKinds) {
  EXPECT_EQ(identity_failure({.kind = IdentityErrorKind::newer_schema}).kind, IdentityFailureKind::newer_schema);
  EXPECT_EQ(identity_failure({.kind = IdentityErrorKind::storage}).kind, IdentityFailureKind::storage);
  EXPECT_EQ(identity_failure({.kind = IdentityErrorKind::key}).kind, IdentityFailureKind::key_unavailable);
  EXPECT_EQ(identity_failure({.kind = IdentityErrorKind::secret_protection}).kind,
            IdentityFailureKind::secret_unavailable);
  const IdentityFailure invalid = identity_failure({.kind = IdentityErrorKind::invalid, .message = Failure{"m"}});
  EXPECT_EQ(invalid.kind, IdentityFailureKind::invalid);
  EXPECT_EQ(invalid.message.text(), "m");
}

}  // namespace
}  // namespace mivo
