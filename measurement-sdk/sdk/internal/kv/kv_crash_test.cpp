// Crash safety of commits. A writer process acknowledges each commit over a pipe
// and is killed with SIGKILL at random points; and, since SIGKILL keeps the page
// cache, a recording file turns one run's writes into power-loss images (only
// synced writes kept, later ones dropped, whole or torn). Every outcome must
// pass the check and hold the last acknowledged commit or the one after it.
#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "measurement-sdk/sdk/internal/kv/db.h"
#include "measurement-sdk/sdk/internal/kv/whole_file.h"
#include "measurement-sdk/sdk/internal/store/check_file.h"

namespace norvale::msdk::kv {
namespace {

using testing::ExpectWholeFile;
using testing::ExpectWholeImage;

// Owns a fresh directory and deletes it with its contents. Declare it before any store opened
// inside, so that the store is closed first.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvcrash-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Prints the seed on every run, since a failure found with a random one could not be repeated
// otherwise. Each test calls this itself, so without NORVALE_SEED they run on separate seeds.
std::uint64_t TestSeed() {
  const char* env = std::getenv("NORVALE_SEED");
  std::uint64_t seed = env ? std::strtoull(env, nullptr, 10) : std::random_device{}();
  std::printf("seed %llu (set NORVALE_SEED to repeat)\n", static_cast<unsigned long long>(seed));
  return seed;
}

// Serves only as a label in the test output: a failed statfs or an unlisted type is reported as
// text and does not fail the test.
std::string FileSystemOf(const std::string& dir) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs (fsync does nothing here)";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794C7630: return "overlayfs";
    default: return fmt::format("type {:#x}", static_cast<unsigned long>(fs.f_type));
  }
}

using Model = std::map<std::string, std::map<std::string, std::string>>;

// The highest byte comes first, so that the model's std::map and the store both order keys
// numerically. The first key of "events" is then the oldest record.
std::string Key64(std::uint64_t v) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(v >> (56 - 8 * i));
  return k;
}

// Commit n of the workload, as operations derived from (seed, n) and the state
// before it: appends of records of random sizes (some spanning pages), deletes
// of the oldest, a counter in "meta", and now and then a bucket dropped and
// made again. Applied to a transaction and to a model alike.
struct Op {
  enum Kind { kPut, kDelete, kDropBucket } kind;
  std::string bucket, key, value;
};

// Must depend on nothing but its arguments, because the writer process and the checking test each
// compute the operations separately and have to agree. The order of the rng() calls is part of
// that: adding or moving one changes the workload of a given seed.
std::vector<Op> OpsFor(std::uint64_t seed, std::uint64_t n, const Model& before) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + n);
  std::vector<Op> ops;
  // The put near the end makes the bucket again in the same commit. Commit 17 therefore leaves
  // "snapshots" with a single key, 17 % 7 = 3.
  if (n % 17 == 0 && before.contains("snapshots")) ops.push_back({.kind = Op::kDropBucket, .bucket = "snapshots"});
  const int appends = 1 + static_cast<int>(rng() % 30);
  for (int i = 0; i < appends; ++i) {
    // About one record in twenty gets 5000 to 13999 bytes, more than a 4096-byte page holds; the
    // others get 40 to 439.
    const std::size_t size = rng() % 20 == 0 ? 5000 + rng() % 9000 : 40 + rng() % 400;
    // At most 30 records are appended, so commit n uses keys n * 1000 to n * 1000 + 29 and never
    // meets those of another commit.
    ops.push_back({.kind = Op::kPut, .bucket = "events", .key = Key64(n * 1000 + static_cast<std::uint64_t>(i)),
                   .value = std::string(size, static_cast<char>('a' + (n + static_cast<std::uint64_t>(i)) % 26))});
  }
  if (auto it = before.find("events"); it != before.end()) {
    // Deleting starts only above 300 records, and takes up to 59 of them. The keys come from the
    // state before this commit, so its own appends are not touched.
    std::size_t drop = it->second.size() > 300 ? rng() % 60 : 0;
    for (auto k = it->second.begin(); k != it->second.end() && drop > 0; ++k, --drop) {
      ops.push_back({.kind = Op::kDelete, .bucket = "events", .key = k->first});
    }
  }
  ops.push_back({.kind = Op::kPut, .bucket = "snapshots", .key = Key64(n % 7), .value = std::string(n % 300, 's')});
  // Written by every commit, which lets CommitNumber tell from the contents alone which commit a
  // file holds.
  ops.push_back({.kind = Op::kPut, .bucket = "meta", .key = "n", .value = std::to_string(n)});
  return ops;
}

void ApplyToModel(const std::vector<Op>& ops, Model& m) {
  for (const auto& op : ops) {
    switch (op.kind) {
      // Indexing creates a missing bucket, as CreateBucketIfNotExists does in ApplyToTx. The two
      // functions must treat buckets alike, or the comparison of contents would fail without any
      // damage.
      case Op::kPut: m[op.bucket][op.key] = op.value; break;
      case Op::kDelete: m[op.bucket].erase(op.key); break;
      case Op::kDropBucket: m.erase(op.bucket); break;
    }
  }
}

Error ApplyToTx(const std::vector<Op>& ops, Tx& tx) {
  for (const auto& op : ops) {
    if (op.kind == Op::kDropBucket) {
      NV_RETURN_IF_ERROR(tx.DeleteBucket(op.bucket));
      continue;
    }
    auto b = tx.CreateBucketIfNotExists(op.bucket);
    if (!b.ok()) return b.error();
    NV_RETURN_IF_ERROR(op.kind == Op::kPut ? (*b)->Put(op.key, op.value) : (*b)->Delete(op.key));
  }
  return {};
}

// The models after commits 0, 1, 2, ...
class Models {
 public:
  explicit Models(std::uint64_t seed) : seed_(seed), models_{Model{}} {}
  // Computes the missing models in order, since the operations of a commit depend on the state
  // before it. The index is the commit number, with the empty model at 0. A later call may grow
  // the vector, so do not keep the returned reference across calls.
  const Model& At(std::uint64_t n) {
    while (models_.size() <= n) {
      Model next = models_.back();
      ApplyToModel(OpsFor(seed_, models_.size(), models_.back()), next);
      models_.push_back(std::move(next));
    }
    return models_[n];
  }
  std::uint64_t seed() const { return seed_; }

 private:
  std::uint64_t seed_;
  std::vector<Model> models_;
};

Result<Model> Dump(const std::string& path, const Options& options = {}) {
  auto db = DB::Open(path, options);
  if (!db.ok()) return db.error();
  Model m;
  Error err = (*db)->View([&](Tx& tx) {
    return tx.ForEachBucket([&](std::string_view name, Bucket& b) {
      // Creates the entry even for a bucket without keys, so that empty buckets take part in the
      // comparison too.
      auto& keys = m[std::string(name)];
      return b.ForEach([&](std::string_view k, std::string_view v) {
        keys.emplace(k, v);
        return Error();
      });
    });
  });
  if (err) return err;
  return m;
}

std::uint64_t CommitNumber(const Model& m) {
  auto b = m.find("meta");
  // A store that has no "meta" bucket yet counts as commit 0, the state before the workload began.
  if (b == m.end()) return 0;
  return std::stoull(b->second.at("n"));
}

// Asserts that `path` holds commit n or n + 1 of the workload.
void ExpectCommitNOrNext(const std::string& path, Models& models, std::uint64_t n, const std::string& what) {
  // The check sees the file as the crash left it, before Dump opens it as a store. A failing
  // ASSERT returns from this function only, so callers test HasFatalFailure themselves.
  Error check = store::checkFile(path);
  ASSERT_FALSE(check) << what << ": " << check.text();
  ExpectWholeFile(path);
  auto got = Dump(path);
  ASSERT_TRUE(got.ok()) << what << ": " << got.error().text();
  const std::uint64_t held = CommitNumber(*got);
  // n + 1 is valid because a commit can be complete in the file while its acknowledgement was
  // still to be sent.
  ASSERT_TRUE(held == n || held == n + 1) << what << ": holds commit " << held << ", acknowledged " << n;
  // Compares every bucket, key and value: the number alone would not reveal pages of two commits
  // mixed together.
  ASSERT_TRUE(*got == models.At(held)) << what << ": commit " << held << " is not the one written";
}

// Runs in the forked child and must not return, as the child would then continue the test and
// delete the shared directory through its copy of TempDir. _exit also avoids flushing output
// buffers inherited from the parent a second time. The exit codes tell the failing step.
[[noreturn]] void RunWriter(const std::string& path, std::uint64_t seed, int ack_fd) {
  auto db = DB::Open(path);
  if (!db.ok()) _exit(2);
  Models models(seed);
  Model current;
  Error err = (*db)->View([&](Tx& tx) {
    return tx.ForEachBucket([&](std::string_view name, Bucket& b) {
      auto& keys = current[std::string(name)];
      return b.ForEach([&](std::string_view k, std::string_view v) {
        keys.emplace(k, v);
        return Error();
      });
    });
  });
  if (err) _exit(3);
  // Continues after the commit found in the file, which may be one that the previous writer never
  // acknowledged.
  for (std::uint64_t n = CommitNumber(current) + 1;; ++n) {
    std::vector<Op> ops = OpsFor(seed, n, current);
    if ((*db)->Update([&](Tx& tx) { return ApplyToTx(ops, tx); })) _exit(4);
    ApplyToModel(ops, current);
    // Sent only after Update has succeeded, so a number in the pipe promises a finished commit.
    // Eight bytes go into a pipe in one piece, so a kill cannot leave half a number.
    if (::write(ack_fd, &n, sizeof n) != sizeof n) _exit(5);
  }
}

TEST(Crash, KilledWriterLeavesTheLastCommitOrTheNext) {
  const std::uint64_t seed = TestSeed();
  TempDir dir;
  std::printf("test directory %s is on %s\n", dir.path().c_str(), FileSystemOf(dir.path()).c_str());
  const std::string path = dir.File("queue.db");
  Models models(seed);
  std::mt19937_64 rng(seed);
  std::uint64_t acknowledged = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    // Numbers still in the pipe outlive the killed writer and are read after waitpid. The parent
    // closes its own write end first; with it open, that last loop would block instead of reaching
    // the end of the pipe.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RunWriter(path, seed, fds[1]);
    }
    ::close(fds[1]);
    // From 0 to 24 acknowledgements. With 0 the kill may land while the writer is still starting,
    // and the number kept from the previous round applies unless the pipe holds a newer one.
    const std::uint64_t wait_for = rng() % 25;
    std::uint64_t n = 0;
    for (std::uint64_t seen = 0; seen < wait_for;) {
      // If the writer ends early the pipe closes and the read returns 0, so the test fails here
      // instead of hanging.
      ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
      acknowledged = n;
      ++seen;
    }
    // Spin a random while so the kill lands anywhere inside a commit.
    for (std::uint64_t spin = rng() % 2000000; spin > 0; --spin) asm volatile("" ::: "memory");
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting until the writer is gone also means that its descriptor is closed and its file lock
    // released before the file is opened again.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exit status here means that an open, a commit or a write to the pipe failed before the
    // signal arrived.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with status " << WEXITSTATUS(status);
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) acknowledged = n;
    ::close(fds[0]);
    ExpectCommitNOrNext(path, models, acknowledged, fmt::format("round {}", round));
    if (::testing::Test::HasFatalFailure()) return;
    // The next round starts from what the file holds.
    acknowledged = CommitNumber(*Dump(path));
  }
}

// Records every write and sync that passes through, on top of the real file.
class RecordingFile final : public File {
 public:
  struct Write {
    std::uint64_t offset;
    std::string data;
    bool sync = false;  // a sync marker instead of a write
  };

  // Owns the inner file but only borrows the log, which must outlive this object.
  RecordingFile(std::unique_ptr<File> inner, std::vector<Write>* log) : inner_(std::move(inner)), log_(log) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t off) override { return inner_->ReadAt(buf, off); }
  Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t off) override {
    // Copies the bytes, because the span refers to the caller's buffer and the log is replayed
    // long after the call.
    log_->push_back({.offset = off, .data = std::string(reinterpret_cast<const char*>(data.data()), data.size())});
    return inner_->WriteAt(data, off);
  }
  Error Sync() override {
    log_->push_back({.sync = true});
    return inner_->Sync();
  }
  Result<std::uint64_t> Size() override { return inner_->Size(); }

 private:
  std::unique_ptr<File> inner_;
  std::vector<Write>* log_;
};

void Apply(std::string& image, std::uint64_t offset, std::string_view data) {
  // A write past the end leaves a gap of zero bytes, as a sparse file would read.
  if (image.size() < offset + data.size()) image.resize(offset + data.size(), '\0');
  image.replace(offset, data.size(), data);
}

TEST(Crash, PowerLossImagesHoldTheLastCommitOrTheNext) {
  const std::uint64_t seed = TestSeed();
  TempDir dir;
  const std::string path = dir.File("queue.db");
  { ASSERT_TRUE(DB::Open(path).ok()); }
  // The store is created and closed before recording starts, so this image is the initialised file
  // on which the logged writes are replayed.
  const std::string base = testing::ReadFileBytes(path);

  // One run of the workload through the recorder, noting where each commit
  // was acknowledged.
  std::vector<RecordingFile::Write> log;
  std::vector<std::size_t> acked_at;  // acked_at[n - 1]: log length when commit n returned
  Models models(seed);
  {
    Options options;
    options.wrap_file = [&](std::unique_ptr<File> f) { return std::make_unique<RecordingFile>(std::move(f), &log); };
    auto db = DB::Open(path, options);
    ASSERT_TRUE(db.ok());
    Model current;
    for (std::uint64_t n = 1; n <= 40; ++n) {
      std::vector<Op> ops = OpsFor(seed, n, current);
      ASSERT_FALSE((*db)->Update([&](Tx& tx) { return ApplyToTx(ops, tx); }));
      ApplyToModel(ops, current);
      // Noted after Update returns, so the operations of commit n all lie below acked_at[n - 1].
      acked_at.push_back(log.size());
    }
  }

  std::mt19937_64 rng(seed);
  const std::string image_path = dir.File("image.db");
  for (int trial = 0; trial < 100; ++trial) {
    // Ranges from 0, which leaves the base image, to the whole log.
    const std::size_t crash = rng() % (log.size() + 1);  // the first `crash` operations were issued
    std::size_t last_sync = 0;
    for (std::size_t i = 0; i < crash; ++i) {
      // One past the last sync issued. For the log write, write, sync, write and crash = 4 this
      // becomes 3: the first two writes are certain, the last one is not.
      if (log[i].sync) last_sync = i + 1;
    }
    std::string image = base;
    for (std::size_t i = 0; i < last_sync; ++i) {
      if (!log[i].sync) Apply(image, log[i].offset, log[i].data);
    }
    // No sync markers remain in this range. Each write draws its own fate, so a later one may
    // survive while an earlier one is lost, as when a disk reorders its cache.
    for (std::size_t i = last_sync; i < crash; ++i) {
      const auto& w = log[i];
      switch (rng() % 3) {
        case 0: break;  // never reached the disk
        case 1: Apply(image, w.offset, w.data); break;
        case 2:  // torn: some 512-byte sectors reached the disk
          for (std::size_t s = 0; s < w.data.size(); s += 512) {
            // substr shortens the last piece when the write is not a multiple of 512 bytes.
            if (rng() % 2) Apply(image, w.offset + s, std::string_view(w.data).substr(s, 512));
          }
          break;
      }
    }
    // Counts the commits that had returned within the first `crash` operations. With acked_at =
    // {5, 9, 14}, a crash after 9 gives 2 and a crash after 8 gives 1.
    const std::uint64_t acknowledged =
        static_cast<std::uint64_t>(std::upper_bound(acked_at.begin(), acked_at.end(), crash) - acked_at.begin());
    std::filesystem::remove(image_path);
    { std::ofstream(image_path, std::ios::binary) << image; }
    // The same rule as for a killed writer: an unacknowledged commit may be present whole or
    // absent, but never in part.
    ExpectCommitNOrNext(image_path, models, acknowledged,
                        fmt::format("trial {} crash after {} of {} operations", trial, crash, log.size()));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace norvale::msdk::kv
