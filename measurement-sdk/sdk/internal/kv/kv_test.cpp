/*
 * Drives a key-value store through real files in temporary directories and compares what it reads
 * back with in-memory models and page-level checks. Most tests open a store, change it inside
 * Update, then read it through Dump, which flattens the buckets into a Model that can be compared
 * with ==. ExpectWholeFile and PageFaults judge the raw file separately from the store's own
 * reading. PageFileBuilder supplies damaged or hand-built files, FakeClock controls lock waiting
 * and FailingFile injects write errors. A store is closed before its path is reopened, because an
 * open one holds the file's lock.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "measurement-sdk/sdk/internal/kv/db.h"
#include "measurement-sdk/sdk/internal/kv/errors.h"
#include "measurement-sdk/sdk/internal/kv/page_walk.h"
#include "measurement-sdk/sdk/internal/kv/whole_file.h"
#include "measurement-sdk/sdk/internal/store/page_file_builder.h"

namespace norvale::msdk::kv {
namespace {

using store::testing::BucketValue;
using store::testing::PageFileBuilder;
using testing::ExpectWholeFile;
using testing::ExpectWholeImage;
using testing::PageFaults;
using testing::ReadFileBytes;

// Owns a fresh directory and removes it with its contents on destruction. Tests declare it ahead
// of their stores, so reverse destruction order closes the stores before the directory goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string rather than a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Takes the seed from the environment when set, otherwise from the random device, and prints it so
// that a failing random run can be repeated with the same choices.
std::uint64_t TestSeed() {
  const char* env = std::getenv("NORVALE_SEED");
  std::uint64_t seed = env ? std::strtoull(env, nullptr, 10) : std::random_device{}();
  std::printf("seed %llu (set NORVALE_SEED to repeat)\n", static_cast<unsigned long long>(seed));
  return seed;
}

// The expected state of one bucket. The defaulted comparison covers the sequence as well as the
// keys, so a lost sequence update fails a test even when the keys agree.
struct BucketModel {
  std::uint64_t sequence = 0;
  std::map<std::string, std::string> keys;
  bool operator==(const BucketModel&) const = default;
};
using Model = std::map<std::string, BucketModel>;

// Reads the whole store in one View, so the copy shows a single committed state. An error is
// reported as a test failure, and whatever was gathered up to then is still returned.
Model Dump(DB& db) {
  Model m;
  Error err = db.View([&](Tx& tx) {
    return tx.ForEachBucket([&](std::string_view name, Bucket& b) {
      // Indexing creates the entry before any key is read, so an empty bucket appears in the model
      // and differs from a missing one.
      BucketModel& bm = m[std::string(name)];
      bm.sequence = b.Sequence();
      return b.ForEach([&](std::string_view k, std::string_view v) {
        bm.keys.emplace(k, v);
        return Error();
      });
    });
  });
  EXPECT_FALSE(err) << err.text();
  return m;
}

// Encodes the number with its high byte first, so byte-wise key order equals numeric order. For
// example, 258 becomes six zero bytes, then 1 and 2, and sorts after 255, whose last two bytes are
// 0 and 255. Cursor and lower_bound checks depend on this.
std::string Key64(std::uint64_t v) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(v >> (56 - 8 * i));
  return k;
}

// Records a failure and returns null when the open fails, so callers assert on the pointer before
// using it.
std::unique_ptr<DB> MustOpen(const std::string& path, const Options& options = {}) {
  auto db = DB::Open(path, options);
  EXPECT_TRUE(db.ok()) << db.error().text();
  return db.ok() ? std::move(*db) : nullptr;
}

TEST(Store, CreatesAPrivateWholeFile) {
  TempDir dir;
  const std::string path = dir.File("queue.db");
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must allow the owner alone
  // to read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4 * 4096);
  ExpectWholeFile(path);

  // A zero-byte file is initialised too.
  const std::string empty = dir.File("empty.db");
  PageFileBuilder().WriteTo(empty);
  auto db = MustOpen(empty);
  ASSERT_TRUE(db);
  EXPECT_TRUE(Dump(*db).empty());
  ExpectWholeFile(empty);
}

TEST(Store, BucketsAndSequences) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the
  // transaction committed.
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto events = tx.CreateBucket("events");
    if (!events.ok()) return events.error();
    EXPECT_TRUE(Is(tx.CreateBucket("events").error(), ErrBucketExists));
    EXPECT_TRUE(Is(tx.CreateBucket("").error(), ErrBucketNameRequired));
    EXPECT_EQ(*(*events)->NextSequence(), 1u);
    EXPECT_EQ(*(*events)->NextSequence(), 2u);
    EXPECT_FALSE((*events)->Put(Key64(2), "two"));
    EXPECT_TRUE(Is((*events)->Put("", "x"), ErrKeyRequired));
    // One byte over the limit is the smallest key that must be refused for its length.
    EXPECT_TRUE(Is((*events)->Put(std::string(kMaxKeySize + 1, 'k'), "x"), ErrKeyTooLarge));
    // Looking up a missing bucket succeeds with a null pointer, while deleting one is an error.
    // Callers of GetBucket therefore have two things to check.
    EXPECT_EQ(*tx.GetBucket("missing"), nullptr);
    EXPECT_TRUE(Is(tx.DeleteBucket("missing"), ErrBucketNotFound));
    return Error();
  }));
  // Closing comes first because the right side of the next assignment runs before the old store is
  // destroyed, and the second open would wait on the lock still held by the first.
  db.reset();
  db = MustOpen(path);
  ASSERT_TRUE(db);
  Model m = Dump(*db);
  EXPECT_EQ(m["events"].sequence, 2u);
  EXPECT_EQ(m["events"].keys[Key64(2)], "two");

  // A bucket and a value never stand for each other.
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto meta = tx.CreateBucket("meta");
    if (!meta.ok()) return meta.error();
    return Error();
  }));

  // Delete and recreate restarts the sequence, in one transaction or across two.
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    if (Error err = tx.DeleteBucket("events")) return err;
    auto again = tx.CreateBucket("events");
    if (!again.ok()) return again.error();
    EXPECT_EQ((*again)->Sequence(), 0u);
    EXPECT_EQ(*(*again)->NextSequence(), 1u);
    // The key written before the delete must be gone from the recreated bucket within the same
    // transaction, not just after the commit.
    auto value = (*again)->Get(Key64(2));
    EXPECT_FALSE(value->has_value());
    return Error();
  }));
  m = Dump(*db);
  EXPECT_EQ(m["events"].sequence, 1u);
  EXPECT_TRUE(m["events"].keys.empty());
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.DeleteBucket("events"); }));
  // A successful create yields an empty error, so returning it lets the transaction commit.
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.CreateBucket("events").error(); }));
  EXPECT_EQ(Dump(*db)["events"].sequence, 0u);

  // A read-only transaction refuses changes; a failed body rolls back.
  EXPECT_TRUE(Is(db->View([](Tx& tx) { return tx.CreateBucket("x").error(); }), ErrTxNotWritable));
  const Error stop = Error::New("stop");
  // The Put itself goes through, but the returned error makes Update discard it and hand the same
  // error back to the caller.
  EXPECT_TRUE(Is(db->Update([&](Tx& tx) -> Error {
                   auto b = tx.GetBucket("meta");
                   EXPECT_FALSE((*b)->Put("state", "lost"));
                   return stop;
                 }),
                 stop));
  EXPECT_TRUE(Dump(*db)["meta"].keys.empty());
  ExpectWholeFile(path);
}

// Random changes in random transactions, some rolled back, against a model. After
// every commit the file is whole, and with the newest meta page torn the file
// holds exactly the commit before: a transaction never overwrote a page that
// the previous commit still used.
TEST(Store, RandomWorkMatchesAModel) {
  const std::uint64_t seed = TestSeed();
  std::mt19937_64 rng(seed);
  TempDir dir;
  const std::string path = dir.File("q.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  Model model;
  const char* names[] = {"events", "snapshots", "meta", "extra"};
  for (int commit = 0; commit < 60; ++commit) {
    SCOPED_TRACE(commit);
    // The body edits this copy alongside the store. It replaces the model only after a commit, so
    // an abandoned transaction needs no undoing here.
    Model next = model;
    // About one transaction in eight does all its work and then fails on purpose.
    const bool abandon = rng() % 8 == 0;
    Error err = db->Update([&](Tx& tx) -> Error {
      const int ops = 1 + static_cast<int>(rng() % 60);
      for (int op = 0; op < ops; ++op) {
        const std::string name = names[rng() % 4];
        const unsigned what = rng() % 100;
        // Two in a hundred steps delete the bucket if it exists. If it doesn't, the step falls
        // through, creates the bucket and ends as a Put, because its number is also below 60.
        if (what < 2 && next.contains(name)) {
          if (Error e = tx.DeleteBucket(name)) return e;
          next.erase(name);
          continue;
        }
        auto b = tx.CreateBucketIfNotExists(name);
        if (!b.ok()) return b.error();
        BucketModel& bm = next[name];
        if (what < 60) {
          // About one value in fifty is 4000 to 23999 bytes long, mostly more than a 4096-byte
          // page can hold. The rest are 0 to 299 bytes, so empty values are covered too.
          const std::size_t vsize = rng() % 50 == 0 ? 4000 + rng() % 20000 : rng() % 300;
          // Mixes two key shapes and lengths. The 8-byte numbers start with zero bytes and so sort
          // ahead of the keys that start with k.
          std::string key = rng() % 2 ? Key64(rng() % 5000) : std::string("k") + std::to_string(rng() % 3000);
          std::string value(vsize, static_cast<char>('a' + rng() % 26));
          if (Error e = (*b)->Put(key, value)) return e;
          bm.keys[key] = value;
        } else if (what < 90 && !bm.keys.empty()) {
          // Picks an existing key at or after a random point and wraps to the first when there is
          // none, so the delete has a real target.
          auto it = bm.keys.lower_bound(Key64(rng() % 5000));
          if (it == bm.keys.end()) it = bm.keys.begin();
          // The store deletes first because the key is borrowed from the model entry, which the
          // next line destroys.
          if (Error e = (*b)->Delete(it->first)) return e;
          bm.keys.erase(it);
        } else {
          // Reached by the top ten numbers, and also by the delete share when the bucket has no
          // keys.
          auto s = (*b)->NextSequence();
          if (!s.ok()) return s.error();
          bm.sequence = *s;
        }
      }
      return abandon ? Error::New("abandon") : Error();
    });
    if (abandon) {
      // Comparing the text shows that the body ran to its planned end, since an earlier real error
      // would carry a different message.
      ASSERT_EQ(err.text(), "abandon");
      ASSERT_EQ(Dump(*db), model);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    // Adopts the new state and keeps the one it replaces, which the torn copy below is expected to
    // show.
    const Model previous = std::exchange(model, next);
    ASSERT_EQ(Dump(*db), model);

    std::string image = ReadFileBytes(path);
    ExpectWholeImage(image, "after commit");
    // Tear the newest meta page: the other one must still describe `previous`.
    auto txid = [&](int page) { return GetU64(reinterpret_cast<const std::uint8_t*>(image.data()) + page * 4096 + 64); };
    // Commits alternate between pages 0 and 1, so the page with the higher transaction number
    // belongs to the commit just made.
    const int newest = txid(0) > txid(1) ? 0 : 1;
    std::string torn = image;
    // Offset 40 lies inside the checksummed bytes 16 to 71. XOR with a nonzero value is certain to
    // change the byte, so the checksum no longer matches and DecodeMeta rejects the page.
    torn[newest * 4096 + 40] ^= 0x5A;
    const std::string torn_path = dir.File("torn.db");
    std::filesystem::remove(torn_path);
    { std::ofstream(torn_path, std::ios::binary) << torn; }
    ExpectWholeFile(torn_path);
    auto old = MustOpen(torn_path);
    ASSERT_TRUE(old);
    // Opening falls back to the older meta page. Equality with the previous state holds only if
    // the newer commit left that commit's pages untouched.
    ASSERT_EQ(Dump(*old), previous);
  }
  db.reset();
  db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(Dump(*db), model);
}

TEST(Store, CursorsWalkBothWaysAndSeek) {
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  std::map<std::string, std::string> model;
  // Enough keys for a three-level tree, written in several commits.
  for (int batch = 0; batch < 5; ++batch) {
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("events");
      if (!b.ok()) return b.error();
      for (int i = 0; i < 3000; ++i) {
        // Batch b writes 0+2b, 10+2b, 20+2b and so on, so later batches insert between existing
        // keys rather than append. Together the five batches give the 15000 even numbers from 0 to
        // 29998.
        const std::uint64_t k = static_cast<std::uint64_t>(i) * 10 + static_cast<std::uint64_t>(batch) * 2;
        std::string v(20 + k % 50, 'v');
        if (Error e = (*b)->Put(Key64(k), v)) return e;
        model[Key64(k)] = v;
      }
      return Error();
    }));
  }
  ExpectWholeFile(dir.File("q.db"));
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    Bucket* b = *tx.GetBucket("events");
    Cursor c = b->NewCursor();
    // Forward and backward visit every key in order.
    auto it = model.begin();
    for (Error e = c.First(); c.Valid(); e = c.Next()) {
      EXPECT_FALSE(e);
      EXPECT_EQ(c.Key(), it->first);
      EXPECT_EQ(c.Value(), it->second);
      ++it;
    }
    // Reaching the end of the model shows that the cursor did not stop early, which the
    // comparisons inside the loop cannot show.
    EXPECT_EQ(it, model.end());
    auto rit = model.rbegin();
    for (Error e = c.Last(); c.Valid(); e = c.Prev()) {
      EXPECT_EQ(c.Key(), rit->first);
      ++rit;
    }
    EXPECT_EQ(rit, model.rend());
    struct SeekCase {
      const char* name;
      std::uint64_t key;
    };
    const SeekCase seeks[] = {
        {.name = "before the first", .key = 0},         {.name = "exact", .key = 40},
        {.name = "between keys", .key = 41},            {.name = "middle", .key = 15003},
        {.name = "the last", .key = 29998}, {.name = "past the last", .key = 29999},
        {.name = "far past", .key = UINT64_MAX},
    };
    for (const auto& s : seeks) {
      SCOPED_TRACE(s.name);
      // The cursor must land where lower_bound does, on the first key not below the target.
      // Seeking 41 finds 42 and 15003 finds 15004, while 29999 finds nothing because 29998 is the
      // last key.
      auto want = model.lower_bound(Key64(s.key));
      EXPECT_FALSE(c.Seek(Key64(s.key)));
      EXPECT_EQ(c.Valid(), want != model.end());
      if (!c.Valid()) {
        // A cursor that ran past the end is still usable and can be placed again with Last.
        EXPECT_FALSE(c.Last());
        EXPECT_EQ(c.Key(), model.rbegin()->first);
        continue;
      }
      EXPECT_EQ(c.Key(), want->first);
      EXPECT_FALSE(c.Prev());
      // Stepping back from the first key leaves the cursor invalid instead of wrapping round. The
      // seek to 0 takes this path.
      if (want == model.begin()) {
        EXPECT_FALSE(c.Valid());
      } else {
        EXPECT_EQ(c.Key(), std::prev(want)->first);
      }
    }
    return Error();
  }));
  // An emptied bucket: cursors find nothing, the tree collapses to one leaf.
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    Bucket* b = *tx.GetBucket("events");
    // All 15000 deletes happen in one transaction, and the cursor opened afterwards in that same
    // transaction must already see the bucket as empty.
    for (const auto& [k, v] : model) NV_RETURN_IF_ERROR(b->Delete(k));
    Cursor c = b->NewCursor();
    EXPECT_FALSE(c.First());
    EXPECT_FALSE(c.Valid());
    return Error();
  }));
  EXPECT_TRUE(Dump(*db)["events"].keys.empty());
  EXPECT_EQ(std::filesystem::file_size(dir.File("q.db")) % 4096, 0u);
  ExpectWholeFile(dir.File("q.db"));
}

// Works the bucket like a queue: 2000 rising keys go in over ten commits, then ten more commits
// remove them from the low end, 200 at a time.
TEST(Store, FillAndDrainReusesSpace) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // The counter keeps rising across cycles, so new keys never repeat drained ones and freed pages
  // have to serve a different key range.
  std::uint64_t seq = 0;
  std::vector<std::uintmax_t> sizes;
  for (int cycle = 0; cycle < 4; ++cycle) {
    for (int batch = 0; batch < 10; ++batch) {
      ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("events");
        if (!b.ok()) return b.error();
        for (int i = 0; i < 200; ++i) NV_RETURN_IF_ERROR((*b)->Put(Key64(++seq), std::string(150, 'x')));
        return Error();
      }));
    }
    for (int batch = 0; batch < 10; ++batch) {
      ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
        Bucket* b = *tx.GetBucket("events");
        Cursor c = b->NewCursor();
        std::vector<std::string> first;
        // The keys are copied out before anything is deleted, so the cursor does not walk a tree
        // that is changing under it.
        for (Error e = c.First(); c.Valid() && first.size() < 200; e = c.Next()) first.emplace_back(c.Key());
        for (const auto& k : first) NV_RETURN_IF_ERROR(b->Delete(k));
        return Error();
      }));
    }
    EXPECT_TRUE(Dump(*db)["events"].keys.empty());
    ExpectWholeFile(path);
    sizes.push_back(std::filesystem::file_size(path));
  }
  // Compares the file after the second and fourth cycles. The first is left out of the comparison,
  // and equal sizes mean that two further cycles added no pages.
  EXPECT_EQ(sizes[1], sizes[3]) << "later cycles must reuse the pages of earlier ones";
}

TEST(Store, LockWaitsOneSecondOnTheClock) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  FakeClock clock;
  auto holder = MustOpen(path, {.clock = &clock});
  ASSERT_TRUE(holder);

  // Opens the held file on a second thread while this one moves the fake clock, and returns the
  // result with the fake time that passed. The callback runs before each advance, so it can
  // release the lock before the waiter wakes.
  auto contend = [&](std::function<void(int)> on_tick) {
    std::atomic<bool> done{false};
    Result<std::unique_ptr<DB>> result = Error::New("not run");
    std::thread waiter([&] {
      result = DB::Open(path, {.clock = &clock});
      done = true;
    });
    Duration advanced{0};
    for (int tick = 0; !done; ) {
      // Waits briefly in real time for the other thread to be sleeping on the clock. Advancing
      // without a sleeper would count time that nobody waited for, and the timeout of the wait
      // lets the loop notice that the open has finished.
      if (clock.WaitForTimers(1, std::chrono::milliseconds(20))) {
        on_tick(tick++);
        clock.Advance(50ms);
        advanced += 50ms;
      }
    }
    // The join comes before the result is moved out, so the other thread has finished with the
    // locals it captured by reference.
    waiter.join();
    return std::pair{std::move(result), advanced};
  };

  auto [timed_out, waited] = contend([](int) {});
  EXPECT_TRUE(Is(timed_out.error(), ErrTimeout)) << timed_out.error().text();
  // Twenty ticks of 50 ms make exactly the one second allowed, with no wait beyond it.
  EXPECT_EQ(waited, 1000ms);

  auto [got, _] = contend([&](int tick) {
    // Tick numbers start at 0, so the lock is released after 250 ms of fake time, well inside the
    // limit.
    if (tick == 5) holder.reset();
  });
  EXPECT_TRUE(got.ok()) << got.error().text();
}

// Files the check would refuse, opened directly: damage comes back as an error
// that wraps ErrCorrupt, never as a crash or a hang.
TEST(Store, DamageMetAtRunTimeIsAnError) {
  // One way to damage a file. Some damage must already stop the open, and the rest is met when the
  // pages are used.
  struct Case {
    const char* name;
    std::function<void(PageFileBuilder&)> build;
    bool open_fails;
  };
  const Case cases[] = {
      {.name = "branch naming itself",
       .build = [](PageFileBuilder& b) { b.Branch(4, {{.key = "a", .child = 4}}); }},
      {.name = "branch chain deeper than the limit",
       .build =
           [](PageFileBuilder& b) {
             b.Meta(0, {.root = 3, .freelist = 2, .pgid = 200, .txid = 2});
             // Pages 4 to 198 form a chain of 195 single-child branches ending in leaf 199. No
             // page repeats, so this tests the depth limit rather than a loop, and pgid 200 keeps
             // all the ids in range.
             for (std::uint64_t id = 4; id < 199; ++id) b.Branch(id, {{.key = "a", .child = id + 1}});
             b.Leaf(199, {});
           }},
      {.name = "leaf element outside its page",
       .build =
           [](PageFileBuilder& b) {
             b.Leaf(4, {{.key = "k", .value = "v"}});
             // Overwrites the value size of the first element on page 4: 16 bytes of page header,
             // then 12 bytes into the element. A size of 5000 cannot fit in a 4096-byte page.
             store::testing::Put32(b.bytes(), 4 * 4096 + 16 + 12, 5000);
           }},
      {.name = "page listed free and in use",
       .build = [](PageFileBuilder& b) { b.Freelist(2, {4, 5}); }},
      {.name = "bucket root out of range",
       .build = [](PageFileBuilder& b) { b.Leaf(3, {{.flags = 1, .key = "events", .value = BucketValue(99, 0)}}); }},
      {.name = "not a tree page",
       .build = [](PageFileBuilder& b) { b.Raw(4, store::testing::LeafBytes({}, 0x10, 4)); }},
      {.name = "sibling leaf and branch",
       .build =
           [](PageFileBuilder& b) {
             b.Meta(0, {.root = 3, .freelist = 2, .pgid = 8, .txid = 2});
             b.Freelist(2, {});
             // The two children sit at different heights: page 5 is already a leaf, while page 6
             // is a branch with another leaf below it.
             b.Branch(4, {{.key = "a", .child = 5}, {.key = "m", .child = 6}});
             b.Leaf(5, {{.key = "a", .value = "1"}});
             b.Branch(6, {{.key = "m", .child = 7}});
             b.Leaf(7, {{.key = "m", .value = "2"}});
           }},
      {.name = "meta with pages of 512 bytes",
       .build = [](PageFileBuilder& b) { b.Meta(0, {.page_size = 512, .pgid = 6, .txid = 2}); },
       .open_fails = true},
      {.name = "meta beyond the file",
       .build = [](PageFileBuilder& b) { b.Meta(0, {.pgid = 60, .txid = 2}); },
       .open_fails = true},
      {.name = "no valid meta",
       .build = [](PageFileBuilder& b) { b.bytes()[4096 + 20] = 9, b.bytes()[20] = 9; },
       .open_fails = true},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageFileBuilder b = PageFileBuilder::Sound();
    c.build(b);
    const std::string path = b.WriteTo(dir.File("d" + std::to_string(n++)));
    auto db = DB::Open(path);
    if (c.open_fails) {
      EXPECT_TRUE(Is(db.error(), ErrCorrupt)) << db.error().text();
      continue;
    }
    ASSERT_TRUE(db.ok()) << db.error().text();
    // The callback does nothing, because reading the pages is what should uncover the damage.
    Error walk = (*db)->View([](Tx& tx) {
      return tx.ForEachBucket([](std::string_view, Bucket& bucket) {
        return bucket.ForEach([](std::string_view, std::string_view) { return Error(); });
      });
    });
    Error write = (*db)->Update([](Tx& tx) -> Error {
      auto events = tx.GetBucket("events");
      if (!events.ok()) return events.error();
      NV_RETURN_IF_ERROR((*events)->Put("a", "z"));
      return (*events)->Put("b", "z");
    });
    // Either pass may be the one to meet the damage. A page both free and in use, for instance,
    // can go unnoticed by a walk that allocates nothing.
    EXPECT_TRUE(Is(walk, ErrCorrupt) || Is(write, ErrCorrupt)) << walk.text() << " / " << write.text();
  }
}

TEST(Store, TornFirstMetaFallsBackToTheSecond) {
  TempDir dir;
  PageFileBuilder b = PageFileBuilder::Sound();
  // Transaction 9 would win the choice by number, so finding the other page's data proves that the
  // checksum is tested first.
  b.Meta(0, {.pgid = 6, .txid = 9, .bad_checksum = true});
  const std::string path = b.WriteTo(dir.File("q.db"));
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(Dump(*db)["events"].keys.size(), 2u);
  // The next commit takes transaction 2 and page 0.
  ASSERT_FALSE(db->Update([](Tx& tx) { return (*tx.GetBucket("events"))->Put("k3", "v3"); }));
  ExpectWholeFile(path);
  db.reset();
  db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(Dump(*db)["events"].keys.size(), 3u);
}

// Passes everything through, failing writes that touch the chosen range.
class FailingFile final : public File {
 public:
  FailingFile(std::unique_ptr<File> inner, std::uint64_t* fail_from, std::uint64_t* fail_to)
      : inner_(std::move(inner)), from_(fail_from), to_(fail_to) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t off) override { return inner_->ReadAt(buf, off); }
  Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t off) override {
    // Two half-open ranges overlap when each starts before the other ends. With the range 0 to
    // 8192, a write at 4096 fails and one at 8192 passes. When both bounds are 0 nothing fails,
    // since no offset is below 0.
    if (off < *to_ && off + data.size() > *from_) return Error::Sys(ENOSPC, "write");
    return inner_->WriteAt(data, off);
  }
  Error Sync() override { return inner_->Sync(); }
  Result<std::uint64_t> Size() override { return inner_->Size(); }

 private:
  std::unique_ptr<File> inner_;
  // The bounds are borrowed from the test, which changes them while the store is open, so they
  // have to outlive this file.
  std::uint64_t* from_;
  std::uint64_t* to_;
};

TEST(Store, FailedCommitsLeaveTheLastOneStanding) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  std::uint64_t from = 0, to = 0;
  Options options;
  options.wrap_file = [&](std::unique_ptr<File> f) { return std::make_unique<FailingFile>(std::move(f), &from, &to); };
  auto db = MustOpen(path, options);
  ASSERT_TRUE(db);
  auto put = [&](const std::string& k) {
    return db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("events");
      if (!b.ok()) return b.error();
      return (*b)->Put(k, std::string(500, 'v'));
    });
  };
  ASSERT_FALSE(put("a"));
  const Model before = Dump(*db);

  // Data pages fail: nothing changed, and the store goes on.
  from = 2 * 4096, to = UINT64_MAX;
  EXPECT_TRUE(put("b"));
  // The failed transaction must leave no trace in the running store either, not just on disk.
  EXPECT_EQ(Dump(*db), before);
  from = to = 0;
  ASSERT_FALSE(put("c"));
  EXPECT_EQ(Dump(*db)["events"].keys.count("c"), 1u);
  ExpectWholeFile(path);

  // The meta page fails: the store cannot know which commit stands and refuses
  // to write again until reopened.
  from = 0, to = 2 * 4096;
  EXPECT_TRUE(Is(put("d"), ErrCommitFailed));
  EXPECT_TRUE(Is(put("e"), ErrCommitFailed));
  db.reset();
  from = to = 0;
  db = MustOpen(path, options);
  ASSERT_TRUE(db);
  // This key was committed before the meta write failed, so it must be there whichever meta page
  // governs after the reopen.
  EXPECT_EQ(Dump(*db)["events"].keys.count("c"), 1u);
  ASSERT_FALSE(put("f"));
  ExpectWholeFile(path);
}

// A file written elsewhere with nested buckets: "outer" (leaf 4) holds the
// sub-bucket "inner" (leaf 5), which holds "deep" (leaf 6).
std::string NestedBucketsFile(const std::string& path) {
  PageFileBuilder b;
  // Transaction 2 goes to the page at offset 0 and transaction 1 to the one at 4096, following the
  // txid % 2 rule. Both describe the same tree, and pgid 7 covers pages 0 to 6.
  for (std::uint64_t txid : {2, 1}) {
    b.Meta((txid % 2) * 4096, {.root = 3, .freelist = 2, .pgid = 7, .txid = txid});
  }
  b.Freelist(2, {});
  // Flag 1 marks the element as a bucket, so its value is a bucket header, here with root page 4
  // and sequence 0, rather than user data.
  b.Leaf(3, {{.flags = 1, .key = "outer", .value = BucketValue(4, 0)}});
  b.Leaf(4, {{.flags = 1, .key = "inner", .value = BucketValue(5, 0)}, {.key = "k", .value = "v"}});
  b.Leaf(5, {{.flags = 1, .key = "deep", .value = BucketValue(6, 0)}, {.key = "x", .value = "y"}});
  b.Leaf(6, {{.key = "z", .value = "1"}});
  return b.WriteTo(path);
}

TEST(Store, NestedBucketsStayWhole) {
  struct Case {
    const char* name;
    std::function<Error(Tx&)> change;
  };
  const Case cases[] = {
      // Small enough to be inline, but a bucket holding a sub-bucket never is.
      {.name = "a change to the outer bucket",
       .change = [](Tx& tx) -> Error {
         auto outer = tx.GetBucket("outer");
         if (!outer.ok()) return outer.error();
         return (*outer)->Put("k2", "v2");
       }},
      // Every nested tree's pages go free with it.
      {.name = "deleting the outer bucket", .change = [](Tx& tx) { return tx.DeleteBucket("outer"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = NestedBucketsFile(dir.File("q.db"));
    // Checks the hand-built file first, so that faults found later come from the store's own
    // commits.
    ASSERT_EQ(PageFaults(ReadFileBytes(path)), std::vector<std::string>{});
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Update(c.change));
    EXPECT_EQ(PageFaults(ReadFileBytes(path)), std::vector<std::string>{});
    ExpectWholeFile(path);

    // Later commits reuse the freed pages without a page in two roles.
    for (int round = 0; round < 3; ++round) {
      ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("events");
        if (!b.ok()) return b.error();
        // Twenty values of 300 bytes need more than one page, and the keys differ between rounds
        // (0 to 19, 20 to 39, 40 to 59), so the tree grows and takes pages each time.
        for (int i = 0; i < 20; ++i) NV_RETURN_IF_ERROR((*b)->Put(Key64(round * 20 + i), std::string(300, 'v')));
        return {};
      }));
      EXPECT_EQ(PageFaults(ReadFileBytes(path)), std::vector<std::string>{}) << round;
    }
  }
}

TEST(Freelist, ExtendedCountRoundTrips) {
  std::vector<PageId> ids;
  for (PageId id = 10; id < 10 + 70000; ++id) ids.push_back(id * 2);
  const std::uint64_t pages = FreelistPages(ids.size());
  // 70000 ids exceed the 16-bit count, so one extra 8-byte slot holds the real count. That makes
  // 560024 bytes, which round up to 137 pages.
  EXPECT_EQ(pages, (16 + 8 + 70000 * 8 + 4095) / 4096);
  std::vector<std::uint8_t> buf(pages * kPageSize);
  EncodeFreelist(ids, buf, 7, static_cast<std::uint32_t>(pages - 1));
  // Offset 10 is the count field of the page header. It holds the marker, and the decoder has to
  // look in the extra slot for the count.
  EXPECT_EQ(GetU16(buf.data() + 10), 0xFFFF);
  auto back = DecodeFreelist(buf);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ids);

  // Just below the marker the count stays in the header.
  ids.resize(0xFFFE);
  // 65534 ids and the header take 524288 bytes, exactly 128 pages, so a needless count slot would
  // show up as one page more.
  EXPECT_EQ(FreelistPages(ids.size()), (16 + 0xFFFEull * 8 + 4095) / 4096);
  ids.resize(0xFFFF);
  // 65535 equals the marker itself and so cannot be stored as a plain count. With the extra slot
  // the list takes 524304 bytes, or 129 pages.
  EXPECT_EQ(FreelistPages(ids.size()), (16 + 8 + 0xFFFFull * 8 + 4095) / 4096);
}

}  // namespace
}  // namespace norvale::msdk::kv
