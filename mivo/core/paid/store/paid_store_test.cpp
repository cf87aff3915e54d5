/*
 * Exercises loading, saving and updating the paid-evidence document against an in-memory store
 * whose write count shows whether an operation touched it. The store tests cover the load kinds
 * and the failures that must leave old bytes alone. The update tests go through preparation,
 * touches, conversions, key bindings and round outcomes, and repeat calls to show that an
 * unchanged document is not written again. A second identity binding plays the owner of a foreign
 * document.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mivo/core/paid/store/paid_document.h"
#include "mivo/core/paid/store/paid_store.h"
#include "mivo/core/paid/store/paid_updates.h"
#include "mivo/core/text/base64.h"

namespace mivo {
namespace {

// An in-memory store that counts writes and can be told to fail.
class MemoryStore final : public DocumentStore {
 public:
  Checked<std::optional<Bytes>, StoreError> read(std::string_view name, std::uint64_t max_bytes) const override {
    // Fails before the lookup, so the failure appears even when a document is stored.
    if (fail_reads) return StoreError{.kind = StoreErrorKind::io, .io_code = 5};
    const auto it = docs.find(std::string(name));
    if (it == docs.end()) return std::optional<Bytes>{};
    // Unlike a store that ignores the limit, this one enforces it, so the 65,537-byte case below
    // reaches the loader as `document_too_large`.
    if (it->second.size() > max_bytes) return StoreError{.kind = StoreErrorKind::document_too_large};
    return std::optional<Bytes>{Bytes(it->second.begin(), it->second.end())};
  }
  Checked<void, StoreError> write(std::string_view name, ByteView bytes) const override {
    // Returns before the counter and the map are touched: a refused write leaves both as they
    // were.
    if (fail_writes) return StoreError{.kind = StoreErrorKind::io, .io_code = 28};
    ++writes;
    docs[std::string(name)] = std::string(bytes.begin(), bytes.end());
    return {};
  }
  Checked<void, StoreError> remove(std::string_view name) const override {
    docs.erase(std::string(name));
    return {};
  }
  mutable std::map<std::string, std::string> docs;
  mutable int writes = 0;
  bool fail_reads = false;
  bool fail_writes = false;
};

// Each call builds an equal value, so the tests can compare a loaded document with a fresh one.
PaidEvidenceDocument document() {
  PaidEvidenceDocument d{.bootstrap_generation = "gen-1",
                         .key_thumbprint = std::string(43, 'A'),
                         .installation_id = "ins_0123456789abcdef0123456789abcdef"};
  d.subjects.push_back(*paid_new_subject(SubjectPurpose::install, d.installation_id, std::nullopt, 1'709'280'000'000,
                                         "paid-install-k"));
  return d;
}

TEST(PaidStore, SaveAndLoad) {
  MemoryStore store;
  // An empty store is an ordinary outcome, not a failure.
  EXPECT_EQ(paid_evidence_read(store).kind, PaidLoadKind::absent);
  ASSERT_TRUE(paid_evidence_write(store, document()).ok());
  EXPECT_EQ(store.writes, 1);
  const PaidLoad loaded = paid_evidence_read(store);
  ASSERT_EQ(loaded.kind, PaidLoadKind::document);
  EXPECT_EQ(*loaded.document, document());

  // The document is still there, so the failure comes from the store alone, and its code must
  // reach the caller unchanged.
  store.fail_reads = true;
  const PaidLoad failed = paid_evidence_read(store);
  EXPECT_EQ(failed.kind, PaidLoadKind::storage_failure);
  EXPECT_EQ(failed.store_error->io_code, 5);
}

TEST(PaidStore, LoadKinds) {
  // A valid text from which several cases are derived by padding or by replacing one value.
  std::string text;
  paid_write_evidence_document(document(), text);
  struct Case {
    std::string name;
    std::string stored;
    PaidLoadKind want;
  };
  // The first case would fail the strict reader, yet it counts as newer because the version is
  // looked at first. Version 0 is unreadable, not newer. Padding with spaces tests the exact size
  // bound, and " gen1" has the same length as "gen-1" but fails the rule against a leading space.
  const Case cases[] = {
      {"newer with junk", R"({"schema_version":2,"whatever":[1,2]})", PaidLoadKind::newer_schema},
      {"schema 0", R"({"schema_version":0})", PaidLoadKind::unreadable},
      {"schema as text", R"({"schema_version":"1"})", PaidLoadKind::unreadable},
      {"not json", "{", PaidLoadKind::unreadable},
      {"65,537 bytes", text + std::string(kPaidDocumentLimit + 1 - text.size(), ' '), PaidLoadKind::unreadable},
      {"65,536 bytes", text + std::string(kPaidDocumentLimit - text.size(), ' '), PaidLoadKind::document},
      {"fails a check", std::string(text).replace(text.find("gen-1"), 5, " gen1"), PaidLoadKind::unreadable},
      {"purpose null", std::string(text).replace(text.find(R"("install")"), 9, "null"), PaidLoadKind::unreadable},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    store.docs["paid_evidence"] = c.stored;
    EXPECT_EQ(paid_evidence_read(store).kind, c.want) << c.name;
    // Loading must not repair or remove what it cannot use.
    EXPECT_EQ(store.docs["paid_evidence"], c.stored) << c.name;
  }
}

TEST(PaidStore, SaveFailuresKeepTheStoredBytes) {
  MemoryStore store;
  // Not a valid document, which shows that a save does not depend on what was stored before.
  store.docs["paid_evidence"] = "previous";
  PaidEvidenceDocument bad = document();
  // One above the limit of 12, so the save stops at validation, before the store is called.
  bad.subjects[0].failures = 13;
  const Checked<void, PaidSaveFailure> refused = paid_evidence_write(store, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().message, "paid evidence counts are invalid");
  store.fail_writes = true;
  const Checked<void, PaidSaveFailure> failed = paid_evidence_write(store, document());
  ASSERT_FALSE(failed.ok());
  // Here the document itself is valid; the failure carries the store's error rather than a check's
  // message.
  EXPECT_EQ(failed.failure().store_error->io_code, 28);
  EXPECT_EQ(store.docs["paid_evidence"], "previous");
  EXPECT_EQ(store.writes, 0);
}


// Random bytes from a counter: every key differs, and runs repeat.
class CountingCrypto final : public HostCrypto {
 public:
  // The digest and signature functions are stubs with fixed answers; the random source below is
  // the working part.
  Sha256Digest sha256(ByteView) const override { return {}; }
  bool p256_public_key_is_valid(P256Coordinate, P256Coordinate) const override { return false; }
  bool es256_verify(P256Point, ByteView, Es256Signature) const override { return false; }
  void fill_random(std::span<std::uint8_t> buffer) const override {
    // The narrowing cast makes the bytes repeat after 256 values: 0, 1, ... 255, 0.
    for (std::uint8_t& b : buffer) b = static_cast<std::uint8_t>(next_++);
  }

 private:
  // Not reset between calls, so each fill continues where the last one stopped.
  mutable unsigned next_ = 0;
};

// 2024-03-01T08:00:00Z in milliseconds.
constexpr std::int64_t kNow = 1'709'280'000'000;

PaidIdentityBinding binding() {
  return {.bootstrap_generation = "gen-1", .key_thumbprint = std::string(43, 'A'),
          .installation_id = "ins_0123456789abcdef0123456789abcdef"};
}

// Differs in the bootstrap generation alone: one differing field is enough to make a stored
// document foreign.
PaidIdentityBinding other_binding() {
  PaidIdentityBinding b = binding();
  b.bootstrap_generation = "gen-2";
  return b;
}

// The last two hex digits carry `i`, so 16 ends in "10" and the IDs in a test stay distinct.
std::string uuid(int i) {
  std::string id = "0b7e4d2c-1f3a-4c5d-8e9f-0123456789ab";
  id[34] = "0123456789abcdef"[(i / 16) % 16];
  id[35] = "0123456789abcdef"[i % 16];
  return id;
}

TEST(PaidUpdates, PrepareAndForeignDocuments) {
  CountingCrypto crypto;
  MemoryStore store;
  // Nothing stored and no paid touch: nothing happens.
  EXPECT_FALSE(paid_prepare_document(store, binding(), false, kNow, crypto)->has_value());
  EXPECT_EQ(store.writes, 0);
  // With a paid touch reported, preparation creates the document along with its install subject
  // and saves both in one write.
  const auto prepared = paid_prepare_document(store, binding(), true, kNow, crypto);
  ASSERT_TRUE(prepared.ok() && prepared->has_value());
  ASSERT_EQ((*prepared)->subjects.size(), 1u);
  EXPECT_EQ((*prepared)->subjects[0].purpose, SubjectPurpose::install);
  EXPECT_EQ(store.writes, 1);
  // Preparing again changes nothing and writes nothing.
  EXPECT_TRUE(paid_prepare_document(store, binding(), true, kNow, crypto).ok());
  EXPECT_EQ(store.writes, 1);

  // A document of another installation counts as absent and stays in place...
  const std::string foreign = store.docs["paid_evidence"];
  // A foreign document is no error: the load succeeds with an empty optional, and the updates
  // below report success or nothing done.
  EXPECT_FALSE(paid_load_bound_document(store, other_binding())->has_value());
  EXPECT_FALSE(*paid_record_pending_conversions(store, other_binding(), {{uuid(1), "purchase"}}, kNow, crypto));
  EXPECT_TRUE(paid_store_key_binding(store, other_binding(), Bytes{1}).ok());
  EXPECT_FALSE(paid_apply_round_outcome(store, other_binding(), binding().installation_id, "k", RoundOutcome{}, kNow, "n")
                   ->has_value());
  EXPECT_EQ(store.docs["paid_evidence"], foreign);
  EXPECT_EQ(store.writes, 1);
  // ...except in the preparation: replaced while paid, deleted when not.
  const auto replaced = paid_prepare_document(store, other_binding(), true, kNow, crypto);
  // The write count rises by one here: the foreign document is overwritten in a single save.
  ASSERT_TRUE(replaced.ok() && replaced->has_value());
  EXPECT_EQ((*replaced)->bootstrap_generation, "gen-2");
  EXPECT_EQ(store.writes, 2);
  EXPECT_FALSE(paid_prepare_document(store, binding(), false, kNow, crypto)->has_value());
  EXPECT_EQ(store.docs.count("paid_evidence"), 0u);
}

TEST(PaidUpdates, NewerAndUnreadableStayInPlace) {
  CountingCrypto crypto;
  for (const std::string& stored : {std::string(R"({"schema_version":2})"), std::string("{")}) {
    MemoryStore store;
    store.docs["paid_evidence"] = stored;
    // The length tells the two stored texts apart: "{" is a single character and must be
    // unreadable, the other is newer.
    const auto want = stored.size() > 2 ? PaidUpdateFailureKind::newer_schema : PaidUpdateFailureKind::unreadable;
    EXPECT_EQ(paid_prepare_document(store, binding(), true, kNow, crypto).failure().kind, want);
    // Even the unpaid preparation, which deletes a foreign document, must not delete one that it
    // cannot read.
    EXPECT_EQ(paid_prepare_document(store, binding(), false, kNow, crypto).failure().kind, want);
    EXPECT_EQ(paid_record_touch(store, binding(), PaidTouchRecord{}).failure().kind, want);
    EXPECT_EQ(store.docs["paid_evidence"], stored);
    EXPECT_EQ(store.writes, 0);
  }
}

TEST(PaidUpdates, CutToSixteenDropsTheLastSubject) {
  CountingCrypto crypto;
  MemoryStore store;
  // Recording a touch creates the document without an install subject, which leaves all 16 places
  // to conversions.
  ASSERT_TRUE(paid_record_touch(store, binding(), PaidTouchRecord{.conversion_window_expires_at = "2024-04-01T00:00:00Z"})
                  .value());
  std::vector<PendingConversion> conversions;
  // All 17 share one event name, so the limit of ten names does not interfere and the subject
  // limit decides.
  for (int i = 0; i < 17; ++i) conversions.push_back({uuid(i), "purchase"});
  // IDs 0 to 15 are recorded and ID 16 finds no room.
  EXPECT_EQ(*paid_record_pending_conversions(store, binding(), conversions, kNow, crypto), 16u);
  const auto prepared = paid_prepare_document(store, binding(), true, kNow, crypto);
  ASSERT_TRUE(prepared.ok());
  const std::vector<Subject>& subjects = (*prepared)->subjects;
  ASSERT_EQ(subjects.size(), 16u);
  EXPECT_EQ(subjects[0].purpose, SubjectPurpose::install);
  EXPECT_EQ(subjects[1].subject_id, uuid(0));
  // Preparation puts the install subject in front, which makes 17; the cut back to 16 drops
  // `uuid(15)`, so `uuid(14)` is now last.
  EXPECT_EQ(subjects[15].subject_id, uuid(14));
}

TEST(PaidUpdates, ConversionsTouchAndBinding) {
  CountingCrypto crypto;
  MemoryStore store;
  const PaidTouchRecord touch{.payable_event_names = {"purchase"}, .conversion_window_expires_at = "2024-04-01T00:00:00Z"};
  EXPECT_TRUE(*paid_record_touch(store, binding(), touch));
  // An equal touch reports no change and is not written.
  EXPECT_FALSE(*paid_record_touch(store, binding(), touch));
  EXPECT_EQ(store.writes, 1);

  std::vector<PendingConversion> conversions;
  // Eleven different event names against a limit of ten: the last conversion is left out although
  // there is still room for subjects.
  for (int i = 0; i < 11; ++i) conversions.push_back({uuid(i), "event_" + std::to_string(i)});
  EXPECT_EQ(*paid_record_pending_conversions(store, binding(), conversions, kNow, crypto), 10u);
  EXPECT_EQ(store.writes, 2);
  // Known subject IDs are skipped in any phase; nothing new writes nothing.
  EXPECT_EQ(*paid_record_pending_conversions(store, binding(), {conversions[0]}, kNow, crypto), 0u);
  EXPECT_EQ(store.writes, 2);

  // Clearing a binding that is not set is no change, hence no write.
  EXPECT_TRUE(paid_store_key_binding(store, binding(), std::nullopt).ok());
  EXPECT_EQ(store.writes, 2);
  EXPECT_TRUE(paid_store_key_binding(store, binding(), Bytes{1, 2, 3}).ok());
  // The second call finds the same bytes already stored, so the two calls add one write.
  EXPECT_TRUE(paid_store_key_binding(store, binding(), Bytes{1, 2, 3}).ok());
  EXPECT_EQ(store.writes, 3);
  EXPECT_EQ(paid_load_bound_document(store, binding())->value().attestation_key_binding, "AQID");
  // An invalid binding (empty) is refused and nothing changes.
  const std::string before = store.docs["paid_evidence"];
  EXPECT_EQ(paid_store_key_binding(store, binding(), Bytes{}).failure().kind, PaidUpdateFailureKind::unreadable);
  store.fail_writes = true;
  // The same call as above, but a binding is now stored, so clearing it needs a write and meets
  // the store's failure.
  EXPECT_EQ(paid_store_key_binding(store, binding(), std::nullopt).failure().kind, PaidUpdateFailureKind::store);
  EXPECT_EQ(store.docs["paid_evidence"], before);
}

TEST(PaidUpdates, RoundOutcomes) {
  CountingCrypto crypto;
  MemoryStore store;
  const auto prepared = paid_prepare_document(store, binding(), true, kNow, crypto);
  // A copy, so its attempt key stays the original one while the stored document moves on.
  const Subject install = (*prepared)->subjects[0];
  const RoundOutcome pending{.kind = RoundOutcomeKind::decision, .decision_state = DecisionState::pending};
  // A stale key changes nothing.
  EXPECT_EQ(**paid_apply_round_outcome(store, binding(), install.subject_id, "stale", pending, kNow, "paid-install-n"),
            **prepared);
  EXPECT_EQ(store.writes, 1);
  // The matching key lets the outcome through: the subject takes the next key and counts one
  // collection. From then on, the old key is stale.
  const auto applied = paid_apply_round_outcome(store, binding(), install.subject_id, install.attempt_key, pending, kNow,
                                                "paid-install-n");
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ((*applied)->subjects[0].attempt_key, "paid-install-n");
  EXPECT_EQ((*applied)->subjects[0].collections, 1u);
  EXPECT_EQ(store.writes, 2);
  // A final failure takes the subject out of the active phase and is itself saved, which accounts
  // for the third write.
  const RoundOutcome final_failure{.kind = RoundOutcomeKind::failure_final, .code = "rejected"};
  ASSERT_TRUE(paid_apply_round_outcome(store, binding(), install.subject_id, "paid-install-n", final_failure, kNow, "x").ok());
  EXPECT_EQ(store.writes, 3);
  // No longer active: nothing changes.
  ASSERT_TRUE(paid_apply_round_outcome(store, binding(), install.subject_id, "paid-install-n", pending, kNow, "x").ok());
  EXPECT_EQ(store.writes, 3);
  // The year 10000 is refused as its own failure.
  MemoryStore late;
  // The install subject cannot be given a creation time at the bound, so preparation stops before
  // saving.
  EXPECT_EQ(paid_prepare_document(late, binding(), true, kPaidTimeEndMs, crypto).failure().kind,
            PaidUpdateFailureKind::time_out_of_range);
  EXPECT_EQ(late.writes, 0);
}

}  // namespace
}  // namespace mivo
