/*
 * Runs the queue store against real files in a temporary folder, with a fake clock so that lock
 * waits cost almost no real time. Tests open a store with MustOpen, change it through Update, and
 * judge the outcome by the surviving event keys, the names in the folder and the error's kind or
 * text. Faults enter at two depths: a Handle that throws once a step has run, and a file under the
 * key-value store that fails writes or syncs of its first two pages. Both read a switch owned by
 * the test through a pointer, so a test arms it only after the store has opened and disarms it
 * before checking recovery.
 */
#include "measurement-sdk/sdk/internal/store/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "measurement-sdk/sdk/internal/kv/errors.h"
#include "measurement-sdk/sdk/internal/store/errors.h"
#include "measurement-sdk/sdk/internal/store/store_test_fixture.h"
#include "platform/fs/atomic_file.h"

namespace norvale::msdk::store {
namespace {

using testing::Names;
using testing::Rec;
using testing::RunAdvancing;
using testing::TempDir;

// Gives null when the open fails, so a caller that goes on to use the store has to check the
// result first. With the default want_reset, the call also checks that the open reported no reset.
std::unique_ptr<Store> MustOpen(const std::string& dir, FakeClock& clock, std::int64_t now = 1,
                                bool want_reset = false, const HandleOpener& opener = {}) {
  auto opened = Store::Open(dir, now, {.clock = &clock, .open_handle = opener});
  EXPECT_TRUE(opened.ok()) << opened.error().text();
  if (!opened.ok()) return nullptr;
  EXPECT_EQ(opened->reset, want_reset);
  return std::move(opened->store);
}

// The keys of "events", oldest first.
std::vector<std::uint64_t> Keys(Store& s) {
  std::vector<std::uint64_t> keys;
  // EXPECT and not ASSERT, because a fatal gtest assertion can only return from a void function.
  // After a failed read the caller gets the keys collected so far.
  EXPECT_FALSE(s.Update([&](Tx& tx) {
    return tx.ForEach([&](const Record& r) {
      keys.push_back(r.seq);
      return true;
    });
  }));
  return keys;
}

// All n appends share one transaction, so an error in one of them drops the whole batch. An Error
// tests true when it holds a failure, which is why callers check for success with FALSE.
Error AppendN(Store& s, int n) {
  return s.Update([&](Tx& tx) -> Error {
    for (int i = 0; i < n; ++i) NV_RETURN_IF_ERROR(tx.Append(Rec(1)).err);
    return {};
  });
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the store opens it. An empty string still creates the file.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(StoreOpen, FirstOpenMakesAPrivateQueue) {
  TempDir dir("a/b");  // missing parents are made too
  FakeClock clock;
  auto s = MustOpen(dir.path(), clock);
  ASSERT_TRUE(s);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"queue.db", "queue.lock"}));
  EXPECT_EQ(Mode(dir.path()), 0700u);
  EXPECT_EQ(Mode(dir.File("queue.lock")), 0600u);
  EXPECT_EQ(Mode(dir.File("queue.db")), 0600u);
  ASSERT_FALSE(s->Update([](Tx& tx) -> Error {
    auto st = tx.State();
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(*st, State{});
    EXPECT_EQ(st->seq, 1);
    EXPECT_EQ(st->delivery, 1);
    EXPECT_EQ(*tx.Count(), 0u);
    EXPECT_FALSE(tx.Inflight()->has_value());
    // The default state names props_version 0, but a fresh file holds no snapshot under that
    // version.
    EXPECT_FALSE(tx.Snapshot(0)->has_value());
    return {};
  }));
  // Records keep their keys, content and order across a reopen.
  ASSERT_FALSE(s->Update([](Tx& tx) -> Error {
    NV_RETURN_IF_ERROR(tx.Append(Rec(4, true, false, "first")).err);
    return tx.Append(Rec(4, false, true, "second")).err;
  }));
  // The right-hand side of the next line runs before the assignment destroys the old store.
  // Without this Close the lock would still be held and the second open would end in ErrInUse.
  ASSERT_FALSE(s->Close());
  s = MustOpen(dir.path(), clock);
  std::vector<Record> seen;
  ASSERT_FALSE(s->Update([&](Tx& tx) {
    return tx.ForEach([&](const Record& r) {
      // Copied, because ForEach decodes each record into a local that is gone once the callback
      // returns.
      seen.push_back(r);
      return true;
    });
  }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].seq, 1u);
  EXPECT_EQ(seen[0].event.name(), "first");
  EXPECT_TRUE(seen[0].bulk);
  EXPECT_EQ(seen[1].seq, 2u);
  EXPECT_TRUE(seen[1].keep);
  EXPECT_EQ(seen[1].props, 4u);
}

// An empty queue.db counts as new and not as damaged: MustOpen expects no reset, and the listing
// shows no broken copy.
TEST(StoreOpen, ZeroByteFileIsInitialised) {
  TempDir dir;
  FakeClock clock;
  WriteFile(dir.File("queue.db"), "");
  auto s = MustOpen(dir.path(), clock);
  ASSERT_TRUE(s);
  EXPECT_FALSE(AppendN(*s, 1));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"queue.db", "queue.lock"}));
}

TEST(StoreOpen, DamagedFileIsSetAside) {
  // A "[" in the folder's name is taken literally, not as a pattern.
  TempDir dir("q[1]");
  std::filesystem::create_directories(dir.path());
  FakeClock clock;
  const std::string garbage(3 * 4096, '\xab');
  WriteFile(dir.File("queue.db"), garbage);
  WriteFile(dir.File("queue.db.broken-5"), "older copy");
  // The time passed to the open becomes the suffix of the copy. The older copy with suffix 5 is
  // gone afterwards, so repeated damage does not pile up files.
  auto s = MustOpen(dir.path(), clock, 1700000000123, /*want_reset=*/true);
  ASSERT_TRUE(s);
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"queue.db", "queue.db.broken-1700000000123", "queue.lock"}));
  std::ifstream in(dir.File("queue.db.broken-1700000000123"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
  EXPECT_FALSE(AppendN(*s, 1));
  // Numbering starts again at 1, unlike a set-aside of a readable file, where it goes on from the
  // old sequence.
  EXPECT_EQ(Keys(*s), std::vector<std::uint64_t>{1});
}

TEST(StoreLock, SecondOpenInThisProcessWaitsOneSecond) {
  TempDir dir;
  FakeClock clock;
  auto first = MustOpen(dir.path(), clock);
  ASSERT_TRUE(first);
  const SteadyTime start = clock.Steady();
  // The open blocks on the fake clock, so it runs on a second thread while this one moves time on.
  // Twenty steps of 50 ms make exactly the one second checked below; a step that does not divide 1
  // s would overshoot it.
  auto second = RunAdvancing(clock, 50ms, [&] { return Store::Open(dir.path(), 2, {.clock = &clock}); });
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrInUse));
  EXPECT_EQ(second.error().text(), "store: the queue is open in another client");
  EXPECT_EQ(clock.Steady() - start, 1s);

  ASSERT_FALSE(first->Close());
  // Nothing advances the clock here, so an open that still had to wait for the lock would hang
  // instead of passing.
  EXPECT_TRUE(MustOpen(dir.path(), clock));  // free at once once closed
}

TEST(StoreLock, HeldByAnotherProcessUntilItDies) {
  TempDir dir;
  FakeClock clock;
  int ready[2];
  // The pipe puts the two processes in order: the parent tries its own open only after the child
  // has reported that it holds the lock.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: take the lock, report, wait to be killed.
    const int fd = ::open(dir.File("queue.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Zeroed as a whole because open file description locks require l_pid to be 0.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    const char ok = (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // pause returns after a handled signal, hence the loop. The child must not leave this block,
    // or it would run the rest of the test, and the removal of the folder, a second time.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // The parent has closed its own write end, so a child that dies before reporting gives end of
  // file, and the read returns 0 instead of blocking for good.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');

  auto held = RunAdvancing(clock, 50ms, [&] { return Store::Open(dir.path(), 2, {.clock = &clock}); });
  EXPECT_TRUE(Is(held.error(), ErrInUse)) << held.error().text();

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // kill only sends the signal. Waiting for the child makes sure that its descriptors, and with
  // them the lock, are gone before the next open.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(MustOpen(dir.path(), clock));
}

// Keys 1 to 3 are used before the first set-aside. The new file is empty but carries the sequence
// on, so the next append gets 4, and 5 after the second one. A key from the old file therefore
// does not come back for a different record.
TEST(StoreLifecycle, KeysRiseAcrossSetAside) {
  TempDir dir;
  FakeClock clock;
  auto s = MustOpen(dir.path(), clock);
  ASSERT_FALSE(AppendN(*s, 3));
  ASSERT_FALSE(s->SetAside(77));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"queue.db", "queue.db.broken-77", "queue.lock"}));
  EXPECT_TRUE(Keys(*s).empty());
  ASSERT_FALSE(AppendN(*s, 1));
  EXPECT_EQ(Keys(*s), std::vector<std::uint64_t>{4});

  // A second set-aside replaces the first copy.
  ASSERT_FALSE(s->SetAside(78));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"queue.db", "queue.db.broken-78", "queue.lock"}));
  ASSERT_FALSE(AppendN(*s, 1));
  EXPECT_EQ(Keys(*s), std::vector<std::uint64_t>{5});
}

// The rename that sets the file aside is followed by a flush of the folder;
// one that fails does not fail the set-aside.
TEST(StoreLifecycle, SetAsideFlushesTheFolder) {
  for (const Error& flush : {Error(), Error::Sys(EIO, "sync folder")}) {
    SCOPED_TRACE(flush.text());
    TempDir dir;
    FakeClock clock;
    auto s = MustOpen(dir.path(), clock);
    std::vector<std::string> flushed;
    // The hook runs at the moment of the flush. Opening the broken copy from inside it shows
    // whether the rename has already happened, and the added suffix makes a flush that came too
    // early fail the comparison below.
    platform::SetFolderSyncHookForTest([&](const std::string& folder) {
      std::ifstream broken(folder + "/queue.db.broken-77");
      flushed.push_back(folder + (broken ? "" : " before the rename"));
      return flush;
    });
    const Error err = s->SetAside(77);
    // Removed before the assertions that can return early, since the hook refers to locals of this
    // loop pass.
    platform::SetFolderSyncHookForTest(nullptr);
    EXPECT_FALSE(err) << err.text();
    ASSERT_FALSE(flushed.empty());
    EXPECT_EQ(flushed.front(), dir.path());
    ASSERT_FALSE(AppendN(*s, 1));
  }
}

TEST(StoreLifecycle, ClearRestartsAtOne) {
  TempDir dir;
  FakeClock clock;
  auto s = MustOpen(dir.path(), clock);
  // Puts something in all three buckets and moves the state off its default, so that a bucket
  // Clear left alone would show up below.
  ASSERT_FALSE(s->Update([](Tx& tx) -> Error {
    NV_RETURN_IF_ERROR(tx.Append(Rec(1)).err);
    NV_RETURN_IF_ERROR(tx.Append(Rec(1)).err);
    NV_RETURN_IF_ERROR(tx.PutSnapshot(1, {{.name = "p", .str = "v"}}));
    NV_RETURN_IF_ERROR(tx.PutInflight(std::vector<std::uint64_t>{1}, 9));
    State st;
    st.seq = 40;
    return tx.PutState(st);
  }));
  ASSERT_FALSE(s->Clear());
  ASSERT_FALSE(s->Update([](Tx& tx) -> Error {
    EXPECT_EQ(*tx.Count(), 0u);
    EXPECT_FALSE(tx.Snapshot(1)->has_value());
    EXPECT_FALSE(tx.Inflight()->has_value());
    EXPECT_EQ(tx.State()->seq, 1);
    // Gets key 1 although 1 and 2 were used before: Clear starts the sequence over, where SetAside
    // continues it.
    return tx.Append(Rec(1)).err;
  }));
  EXPECT_EQ(Keys(*s), std::vector<std::uint64_t>{1});
}

TEST(StoreLifecycle, RemoveDeletesTheQueueFilesAndReleasesTheLock) {
  TempDir dir;
  FakeClock clock;
  auto s = MustOpen(dir.path(), clock);
  ASSERT_FALSE(s->SetAside(5));  // leaves queue.db.broken-5 beside queue.db
  WriteFile(dir.File("identity.json"), "{}");
  bool ran = false;
  // The callback's error comes back to the caller, but it does not stop the removal of the queue
  // files or the release of the lock. The callback deletes identity.json itself, since the file is
  // not one of the queue's own.
  Error err = s->Remove([&] {
    ran = true;
    std::filesystem::remove(dir.File("identity.json"));
    return Error::New("remove identity: injected");
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(err.text(), "remove identity: injected");
  // The lock file stays. What counts is the lock held on it and not its presence, as the open at
  // the end shows.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"queue.lock"});
  EXPECT_TRUE(Is(s->Update([](Tx&) { return Error(); }), ErrClosed));
  EXPECT_TRUE(MustOpen(dir.path(), clock));
}

TEST(StoreLifecycle, UpdateAfterClose) {
  TempDir dir;
  FakeClock clock;
  auto s = MustOpen(dir.path(), clock);
  ASSERT_FALSE(s->Close());
  Error err = s->Update([](Tx&) { return Error(); });
  EXPECT_EQ(err.text(), "store: closed");
  EXPECT_TRUE(Is(err, ErrClosed));
  EXPECT_TRUE(Is(s->SetAside(1), ErrClosed));
  EXPECT_FALSE(s->Close());  // closing twice is harmless
}

// The sequence belongs to the transaction, so the rollback takes back the key along with the
// record. A commit that fails on the disk is different: there the key counts as used, as
// FailedMetaCommitReopensTheFile checks.
TEST(StoreLifecycle, FailedUpdateRollsBack) {
  TempDir dir;
  FakeClock clock;
  auto s = MustOpen(dir.path(), clock);
  Error err = s->Update([](Tx& tx) -> Error {
    NV_RETURN_IF_ERROR(tx.Append(Rec(1)).err);
    return Error::New("step failed");
  });
  EXPECT_EQ(err.text(), "step failed");
  ASSERT_FALSE(AppendN(*s, 1));
  EXPECT_EQ(Keys(*s), std::vector<std::uint64_t>{1});  // the rolled-back key is handed out again
}

// A key-value store whose transactions throw on demand.
class ThrowingHandle final : public Handle {
 public:
  // The flag is borrowed and read on every update, so it must outlive the handle, and the test can
  // switch it while the store is open.
  ThrowingHandle(std::shared_ptr<Handle> inner, bool* armed) : inner_(std::move(inner)), armed_(armed) {}
  Error Update(const std::function<Error(kv::Tx&)>& fn) override {
    return inner_->Update([&](kv::Tx& tx) -> Error {
      NV_RETURN_IF_ERROR(fn(tx));
      // Thrown after the step succeeded but inside the inner Update, so the transaction is still
      // open and its changes are not yet committed. A step that fails by itself returns its error
      // before this point.
      if (*armed_) throw std::runtime_error("injected fault");
      return {};
    });
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<Handle> inner_;
  bool* armed_;
};

TEST(StoreSafe, PanicMakesTheFileMustBeSetAside) {
  TempDir dir;
  FakeClock clock;
  // Declared before the store, so it is destroyed after the handle that points at it.
  bool armed = false;
  auto s = MustOpen(dir.path(), clock, 1, false, [&](const std::string& path, Clock& c) -> Result<std::shared_ptr<Handle>> {
    auto h = openKv(path, c);
    if (!h.ok()) return h.error();
    return std::shared_ptr<Handle>(std::make_shared<ThrowingHandle>(*h, &armed));
  });
  ASSERT_TRUE(s);
  ASSERT_FALSE(AppendN(*s, 2));

  armed = true;
  Error err = AppendN(*s, 1);
  EXPECT_EQ(err.text(), "store: the queue file is damaged: store: the key-value store panicked: injected fault");
  EXPECT_TRUE(Is(err, ErrDamaged));
  EXPECT_TRUE(Is(err, errPanicked));

  // With the fault off, the next failure comes from what the store remembers of the exception. It
  // refuses updates until SetAside gives it a new file.
  armed = false;
  err = AppendN(*s, 1);
  EXPECT_EQ(err.text(),
            "store: the queue file is damaged: store: the key-value store panicked and may still hold its locks; "
            "the file must be set aside");
  EXPECT_TRUE(Is(err, ErrDamaged));

  ASSERT_FALSE(s->SetAside(9));
  ASSERT_FALSE(AppendN(*s, 1));
  // Above every key handed out before, the crashed transaction's 3 included.
  EXPECT_EQ(Keys(*s), std::vector<std::uint64_t>{4});
}

TEST(StoreSafe, ExceptionFromTheStepItselfIsCaught) {
  TempDir dir;
  FakeClock clock;
  auto s = MustOpen(dir.path(), clock);
  // An int does not derive from std::exception, so a handler for that type alone would let it
  // escape.
  Error err = s->Update([](Tx&) -> Error { throw 42; });
  EXPECT_TRUE(Is(err, errPanicked));
  EXPECT_TRUE(Is(s->Update([](Tx&) { return Error(); }), errMustSetAside()));
}

// The queue file's disk: fails the write or the sync of a meta page on demand
// (optionally damaging the file on the way, as a failing disk may).
struct MetaFault {
  enum Kind { kNone, kWrite, kSync } kind = kNone;
  bool damage = false;  // truncate the file below its last page as well
  std::string path;
};

class MetaFaultFile final : public kv::File {
 public:
  MetaFaultFile(std::unique_ptr<kv::File> inner, MetaFault* fault) : inner_(std::move(inner)), fault_(fault) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t off) override {
    return inner_->ReadAt(buf, off);
  }
  Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t off) override {
    // Sync is given no offset, so it goes by the write just before it. Offsets 0 to 8191 count as
    // meta pages, 8192 and above as data.
    meta_ = off < 2 * 4096;
    // Returns before the inner write, so the file keeps its old meta page. In the sync case the
    // page has already been written when the error is raised.
    if (meta_ && fault_->kind == MetaFault::kWrite) return Fail();
    return inner_->WriteAt(data, off);
  }
  Error Sync() override {
    if (meta_ && fault_->kind == MetaFault::kSync) return Fail();
    return inner_->Sync();
  }
  Result<std::uint64_t> Size() override { return inner_->Size(); }

 private:
  Error Fail() {
    if (fault_->damage) {
      // Cuts the file to 12288 bytes by its path, behind the back of the key-value store that has
      // it open.
      EXPECT_EQ(::truncate(fault_->path.c_str(), 3 * 4096), 0);
    }
    return Error::Sys(EIO, "injected");
  }
  std::unique_ptr<kv::File> inner_;
  MetaFault* fault_;
  bool meta_ = false;
};

// Adapts a key-value database that was opened with special options to the Handle interface. It
// adds no fault of its own; those come from the wrapped file below the database.
class KvFaultHandle final : public Handle {
 public:
  explicit KvFaultHandle(std::unique_ptr<kv::DB> db) : db_(std::move(db)) {}
  Error Update(const std::function<Error(kv::Tx&)>& fn) override { return db_->Update(fn); }
  Error Close() override { return db_->Close(); }

 private:
  std::unique_ptr<kv::DB> db_;
};

// Key 1 is committed before the fault, the failing append takes 2 and the last one takes 3. That
// leaves 1 and 3 when the meta write is lost, and 1, 2 and 3 when only the sync fails. Three
// failures in a row still end at 3, so the attempts that could not reopen the file used up no key.
TEST(StoreLifecycle, FailedMetaCommitReopensTheFile) {
  struct Case {
    const char* name;
    MetaFault::Kind kind;
    bool damage;
    int failing = 1;                  // appends made while the disk fails
    std::vector<std::uint64_t> keys;  // after those and one more append
  };
  const Case cases[] = {
      // The meta page never reached the file: the append is gone, its key is not reused.
      {.name = "meta write fails", .kind = MetaFault::kWrite, .damage = false, .keys = {1, 3}},
      // The meta page reached the file but may not be durable: the commit stands.
      {.name = "meta sync fails", .kind = MetaFault::kSync, .damage = false, .keys = {1, 2, 3}},
      // The reopen fails too while the disk does: nothing is set aside.
      {.name = "disk keeps failing", .kind = MetaFault::kWrite, .damage = false, .failing = 3, .keys = {1, 3}},
      // The file no longer passes its check: it is set aside, keys go on above.
      {.name = "file damaged", .kind = MetaFault::kWrite, .damage = true, .keys = {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    MetaFault fault{.path = dir.File("queue.db")};
    auto s = MustOpen(dir.path(), clock, 1, false,
                      [&](const std::string& path, Clock& cl) -> Result<std::shared_ptr<Handle>> {
                        kv::Options o{.clock = &cl};
                        // The wrapper goes on each file this opener opens, so a reopen during the
                        // fault meets the same failing disk.
                        o.wrap_file = [&](std::unique_ptr<kv::File> f) {
                          return std::make_unique<MetaFaultFile>(std::move(f), &fault);
                        };
                        auto db = kv::DB::Open(path, o);
                        if (!db.ok()) return db.error();
                        return std::shared_ptr<Handle>(std::make_shared<KvFaultHandle>(std::move(*db)));
                      });
    ASSERT_TRUE(s);
    ASSERT_FALSE(AppendN(*s, 1));

    fault.kind = c.kind;
    fault.damage = c.damage;
    for (int i = 0; i < c.failing; ++i) {
      Error err = AppendN(*s, 1);
      EXPECT_TRUE(err) << i;
      // A plain I/O error must not look like damage, because the client would answer ErrDamaged by
      // setting a sound queue aside.
      EXPECT_EQ(Is(err, ErrDamaged), c.damage) << err.text();
    }
    // The disk has to work again before SetAside or the last append, since both write meta pages.
    fault = MetaFault{};
    if (c.damage) {
      ASSERT_FALSE(s->SetAside(5));  // what the client's core does with ErrDamaged
    }

    // The next change goes through without a restart.
    Error err = AppendN(*s, 1);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(Keys(*s), c.keys);
    EXPECT_EQ(Names(dir.path()).size(), c.damage ? 3u : 2u);  // queue.db, queue.lock and any set-aside copy
  }
}

}  // namespace
}  // namespace norvale::msdk::store
