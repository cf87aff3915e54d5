// Eviction and the snapshot bookkeeping around it. The store trusts meta
// "count", so most cases stand a small file in for a full one by storing a count
// of 50,000; one case fills the queue for real.
#include <gtest/gtest.h>

#include "measurement-sdk/sdk/internal/store/store_test_fixture.h"

namespace norvale::msdk::store {
namespace {

using testing::Rec;
using testing::SetStoredCount;
using testing::TempDir;

struct Stored {
  std::uint64_t seq, props;
};

// Runs one eviction per test: Fill writes the records and a false count, then Append reopens the
// directory and reports what is left. The directory admits one client at a time, so tests that
// need a store of their own in between keep it in an inner block, gone before Append opens the
// next.
class EvictionTest : public ::testing::Test {
 protected:
  // Stores `records` (and snapshots of `versions`), then claims a full queue.
  void Fill(const std::vector<Record>& records, const std::vector<std::uint64_t>& versions,
            std::uint64_t count = kMaxRecords) {
    auto s = Open();
    ASSERT_FALSE(s->Update([&](Tx& tx) -> Error {
      // The real count is still tiny here, so these appends evict nothing and the records get
      // sequence numbers 1, 2, 3 and so on.
      for (const Record& r : records) NV_RETURN_IF_ERROR(tx.Append(r).err);
      for (std::uint64_t v : versions) NV_RETURN_IF_ERROR(tx.PutSnapshot(v, {{.name = "v", .integer = 1}}));
      return {};
    }));
    // Closed before the count is rewritten, since SetStoredCount works on the directory from
    // outside this store.
    ASSERT_FALSE(s->Close());
    SetStoredCount(dir_.path(), count);
  }

  std::unique_ptr<Store> Open() {
    auto opened = Store::Open(dir_.path(), 1, {.clock = &clock_});
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    return opened.ok() ? std::move(opened->store) : nullptr;
  }

  // What one append left behind, as seen from inside its own transaction.
  struct After {
    std::uint64_t evicted = 0;
    std::uint64_t count = 0;
    std::vector<std::uint64_t> seqs;
    std::vector<std::uint64_t> snapshots;  // versions that still have one
  };

  After Append(const Record& r, const std::vector<std::uint64_t>& probe_versions = {}) {
    After out;
    auto s = Open();
    EXPECT_FALSE(s->Update([&](Tx& tx) -> Error {
      Appended a = tx.Append(r);
      NV_RETURN_IF_ERROR(a.err);
      out.evicted = a.evicted;
      out.count = *tx.Count();
      NV_RETURN_IF_ERROR(tx.ForEach([&](const Record& rec) {
        out.seqs.push_back(rec.seq);
        return true;
      }));
      // Only the versions asked about are looked up, so the snapshots list stays empty for tests
      // that pass none.
      for (std::uint64_t v : probe_versions) {
        if (tx.Snapshot(v)->has_value()) out.snapshots.push_back(v);
      }
      return {};
    }));
    return out;
  }

  TempDir dir_;
  FakeClock clock_;
};

// The count goes from 50,000 to 50,001, one over the limit, so one record must go. No record is
// bulk, so the first search finds nothing and the second takes record 1.
TEST_F(EvictionTest, TheOldestGoesWhenFull) {
  Fill({Rec(1), Rec(1), Rec(1)}, {});
  After a = Append(Rec(1));
  EXPECT_EQ(a.evicted, 1u);
  EXPECT_EQ(a.count, kMaxRecords);
  EXPECT_EQ(a.seqs, (std::vector<std::uint64_t>{2, 3, 4}));
}

// The bulk search passes record 1, which is not bulk, and record 2, which is bulk but kept, and
// stops at 4. Record 5 would qualify too but is newer.
TEST_F(EvictionTest, BulkFirstEvenWhenOlderRecordsExist) {
  Fill({Rec(1), Rec(1, /*bulk=*/true, /*keep=*/true), Rec(1), Rec(1, /*bulk=*/true), Rec(1, true)}, {});
  After a = Append(Rec(1));
  EXPECT_EQ(a.evicted, 1u);
  EXPECT_EQ(a.seqs, (std::vector<std::uint64_t>{1, 2, 3, 5, 6}));  // 4: the oldest bulk record not kept
}

// The upload's numbers are stored as 2, 1 on purpose: the search must start after the largest of
// them. Starting after the last one listed would evict record 2.
TEST_F(EvictionTest, InflightRecordsAreProtected) {
  Fill({Rec(1, /*bulk=*/true), Rec(1), Rec(1), Rec(1)}, {});
  {
    auto s = Open();
    ASSERT_FALSE(s->Update([](Tx& tx) { return tx.PutInflight(std::vector<std::uint64_t>{2, 1}, 5); }));
  }
  After a = Append(Rec(1));
  EXPECT_EQ(a.evicted, 1u);
  // The bulk record 1 is out with the upload; 3 is the oldest after the in-flight ones.
  EXPECT_EQ(a.seqs, (std::vector<std::uint64_t>{1, 2, 4, 5}));
}

// The empty upload leaves the search starting at record 1. Neither search finds a victim, so the
// eviction loop must give up instead of spinning, and the queue grows to 50,001.
TEST_F(EvictionTest, AllKeptMeansNothingGoes) {
  Fill({Rec(1, false, true), Rec(1, true, true)}, {});
  {
    auto s = Open();
    ASSERT_FALSE(s->Update([](Tx& tx) { return tx.PutInflight(std::vector<std::uint64_t>{}, 5); }));
  }
  After a = Append(Rec(1, false, true));
  EXPECT_EQ(a.evicted, 0u);
  EXPECT_EQ(a.count, kMaxRecords + 1);
  EXPECT_EQ(a.seqs, (std::vector<std::uint64_t>{1, 2, 3}));
}

// The count is already the largest 64-bit value, so adding one must leave it there. The upload's
// number is the largest key, and adding one to that would wrap to 0 and make record 1 a victim;
// the search has to end before the addition.
TEST_F(EvictionTest, ADamagedCountNeitherWrapsNorEvictsTheInflight) {
  Fill({Rec(1), Rec(1), Rec(1)}, {}, UINT64_MAX);
  {
    auto s = Open();
    ASSERT_FALSE(s->Update([](Tx& tx) { return tx.PutInflight(std::vector<std::uint64_t>{UINT64_MAX}, 5); }));
  }
  After a = Append(Rec(1));
  EXPECT_EQ(a.evicted, 0u);
  EXPECT_EQ(a.count, UINT64_MAX);
  EXPECT_EQ(a.seqs, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// After an eviction the victim's snapshot survives if the record before or after it has the same
// version, or if the version is the one being appended. In the fourth case record 2 sits between
// versions 1 and 3, so snapshot 2 goes; in the last, version 3 stays although its neighbour has
// version 4.
TEST_F(EvictionTest, SnapshotAtTheVersionBoundary) {
  const struct {
    const char* name;
    std::vector<Record> records;
    // Version of the record whose append forces the eviction.
    std::uint64_t appended;
    std::vector<std::uint64_t> want_snapshots;
  } cases[] = {
      {.name = "last record of its version: snapshot removed",
       .records = {Rec(1), Rec(2), Rec(2)}, .appended = 3, .want_snapshots = {2, 3, 4}},
      {.name = "next record shares the version: kept",
       .records = {Rec(1), Rec(1), Rec(2)}, .appended = 3, .want_snapshots = {1, 2, 3, 4}},
      {.name = "previous record shares the version: kept",
       .records = {Rec(2, false, true), Rec(2), Rec(3)}, .appended = 3, .want_snapshots = {1, 2, 3, 4}},
      {.name = "version between two others: removed",
       .records = {Rec(1, false, true), Rec(2), Rec(3, false, true)}, .appended = 4, .want_snapshots = {1, 3, 4}},
      {.name = "the current version stays",
       .records = {Rec(3), Rec(4)}, .appended = 3, .want_snapshots = {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh file: the 50,000 left by the previous one would make Fill's own
    // appends evict.
    std::filesystem::remove(dir_.File("queue.db"));
    // Snapshots exist for all four versions, so one dropped by mistake shows up as well.
    Fill(c.records, {1, 2, 3, 4});
    After a = Append(Rec(c.appended), {1, 2, 3, 4});
    EXPECT_EQ(a.evicted, 1u);
    EXPECT_EQ(a.snapshots, c.want_snapshots);
  }
}

TEST_F(EvictionTest, FullQueueForReal) {
  auto s = Open();
  ASSERT_FALSE(s->Update([](Tx& tx) -> Error {
    // Exactly 50,000 appends fit without evicting, because only a count above the limit triggers
    // it.
    for (std::uint64_t i = 0; i < kMaxRecords; ++i) NV_RETURN_IF_ERROR(tx.Append(Rec(1)).err);
    return {};
  }));
  ASSERT_FALSE(s->Update([](Tx& tx) -> Error {
    Appended a = tx.Append(Rec(1));
    EXPECT_EQ(a.evicted, 1u);
    EXPECT_EQ(*tx.Count(), kMaxRecords);
    return tx.ForEach([](const Record& r) {
      EXPECT_EQ(r.seq, 2u);  // the oldest is gone
      // Stops the walk after the first record, which is the oldest.
      return false;
    });
  }));
}

TEST(QueueTx, DeleteAndPrune) {
  TempDir dir;
  FakeClock clock;
  auto opened = Store::Open(dir.path(), 1, {.clock = &clock});
  ASSERT_TRUE(opened.ok());
  Store& s = *opened->store;
  // Records of versions 3, 3, 5; snapshots 1 to 8; current 7.
  ASSERT_FALSE(s.Update([](Tx& tx) -> Error {
    for (std::uint64_t v : {3, 3, 5}) NV_RETURN_IF_ERROR(tx.Append(Rec(v)).err);
    // An empty snapshot still counts as present, since the checks below only ask whether one
    // exists.
    for (std::uint64_t v = 1; v <= 8; ++v) NV_RETURN_IF_ERROR(tx.PutSnapshot(v, {}));
    return tx.PruneSnapshots(7);
  }));
  auto present = [&](std::vector<std::uint64_t> versions) {
    std::vector<std::uint64_t> out;
    EXPECT_FALSE(s.Update([&](Tx& tx) -> Error {
      for (std::uint64_t v : versions) {
        if (tx.Snapshot(v)->has_value()) out.push_back(v);
      }
      return {};
    }));
    return out;
  };
  // Versions 3 to 5 span the stored records, so 4 stays although no record has it. 1 and 2 lie
  // before the oldest record, and 6 lies between the newest record and the current version.
  EXPECT_EQ(present({1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<std::uint64_t>{3, 4, 5, 7, 8}));

  // Delete lowers the count by the records that existed, once each.
  ASSERT_FALSE(s.Update([](Tx& tx) -> Error {
    // Three records are stored; the repeated 1 and the unknown 9 take nothing off, so the count is
    // 3 - 2 = 1.
    NV_RETURN_IF_ERROR(tx.Delete(std::vector<std::uint64_t>{1, 1, 9, 2}));
    EXPECT_EQ(*tx.Count(), 1u);
    // With the queue empty only the current version and later stay.
    NV_RETURN_IF_ERROR(tx.Delete(std::vector<std::uint64_t>{3}));
    EXPECT_EQ(*tx.Count(), 0u);
    // Deleting a missing record at count 0 must not wrap the count below zero.
    NV_RETURN_IF_ERROR(tx.Delete(std::vector<std::uint64_t>{3}));
    EXPECT_EQ(*tx.Count(), 0u);
    return tx.PruneSnapshots(7);
  }));
  EXPECT_EQ(present({1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<std::uint64_t>{7, 8}));
}

}  // namespace
}  // namespace norvale::msdk::store
