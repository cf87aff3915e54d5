// Speed of the store next to baselines measured in the same run: a single-
// record commit against a raw 4 KiB write + fsync, a 50,000-record bulk load,
// opening a 50,000-record file (check + full walk) against a plain sequential
// read of that file, and the file's size over fill/drain cycles.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "measurement-sdk/sdk/internal/kv/db.h"
#include "measurement-sdk/sdk/internal/store/check_file.h"

namespace norvale::msdk::kv {
namespace {

struct TempDir {
  TempDir() {
    // mkdtemp replaces the X's inside this buffer and returns a pointer into it, so the name is
    // copied to path before the buffer goes away.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvbench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// Stores the number with its highest byte first, so that bytewise key order equals numeric order:
// 258 becomes six zero bytes, then 1 and 2.
std::string Key64(std::uint64_t v) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(v >> (56 - 8 * i));
  return k;
}

const std::string kRecord(200, 'r');

// Adds all the records inside the caller's transaction, so the caller decides how many share one
// commit. Keys come from the bucket's own sequence, which lets repeated calls append after the
// earlier records.
Error Append(Tx& tx, int records) {
  auto b = tx.CreateBucketIfNotExists("events");
  if (!b.ok()) return b.error();
  for (int i = 0; i < records; ++i) {
    auto seq = (*b)->NextSequence();
    if (!seq.ok()) return seq.error();
    NV_RETURN_IF_ERROR((*b)->Put(Key64(*seq), kRecord));
  }
  return {};
}

void BM_RawWriteAndFsync(benchmark::State& state) {
  TempDir dir;
  int fd = ::open(dir.File("raw").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  std::string page(4096, 'p');
  for (auto _ : state) {
    if (::pwrite(fd, page.data(), page.size(), 0) != 4096 || ::fsync(fd) != 0) state.SkipWithError("write");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteAndFsync)->UseRealTime();

void BM_SingleRecordCommit(benchmark::State& state) {
  TempDir dir;
  auto db = DB::Open(dir.File("q.db"));
  // The 1000 records loaded first make the timed commits work on a filled tree instead of an empty
  // one. An Error converts to true when it holds a failure.
  if (!db.ok() || (*db)->Update([](Tx& tx) { return Append(tx, 1000); })) state.SkipWithError("setup");
  for (auto _ : state) {
    if ((*db)->Update([](Tx& tx) { return Append(tx, 1); })) state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRecordCommit)->UseRealTime();

void BM_BulkLoad50k(benchmark::State& state) {
  TempDir dir;
  int n = 0;
  for (auto _ : state) {
    // A new file name for each iteration makes every load start from an empty store. Opening and
    // closing that store are part of the measured time.
    auto db = DB::Open(dir.File("bulk" + std::to_string(n++)));
    if (!db.ok() || (*db)->Update([](Tx& tx) { return Append(tx, 50000); })) state.SkipWithError("load");
  }
  state.SetItemsProcessed(state.iterations() * 50000);
}
BENCHMARK(BM_BulkLoad50k)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store of 50 commits of 1000 records, which is 50,000. The handle is local to the constructor,
// so its file lock is released before a benchmark opens the path.
class Filled {
 public:
  Filled() {
    auto db = DB::Open(dir_.File("q.db"));
    for (int i = 0; i < 50 && db.ok(); ++i) (void)(*db)->Update([](Tx& tx) { return Append(tx, 1000); });
  }
  std::string path() const { return dir_.File("q.db"); }

 private:
  TempDir dir_;
};

void BM_Open50kCheckAndWalk(benchmark::State& state) {
  Filled filled;
  for (auto _ : state) {
    if (store::checkFile(filled.path())) state.SkipWithError("check");
    auto db = DB::Open(filled.path());
    std::size_t keys = 0;
    Error err = (*db)->Update([&](Tx& tx) {
      return tx.ForEachBucket([&](std::string_view, Bucket& b) {
        return b.ForEach([&](std::string_view, std::string_view) {
          ++keys;
          return Error();
        });
      });
    });
    // The count catches a fill that fell short as well as a walk that stopped early.
    if (err || keys != 50000) state.SkipWithError("walk");
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(filled.path()));
}
BENCHMARK(BM_Open50kCheckAndWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SequentialRead50kFile(benchmark::State& state) {
  Filled filled;
  std::string buf(1 << 16, '\0');
  for (auto _ : state) {
    // Reopened in each iteration so that reading starts at offset 0 again.
    int fd = ::open(filled.path().c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_SequentialRead50kFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fills 10,000 records and drains them, in commits of 500, five times over.
void BM_FillDrainFileSize(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    auto db = DB::Open(dir.File("q.db"));
    // Lives outside the cycles because the sequence keeps counting: the first cycle deletes keys 1
    // to 10000, the second 10001 to 20000. This relies on sequences that start at 1 and have no
    // gaps.
    std::uint64_t oldest = 1;
    for (int cycle = 1; cycle <= 5; ++cycle) {
      for (int c = 0; c < 20; ++c) (void)(*db)->Update([](Tx& tx) { return Append(tx, 500); });
      for (int c = 0; c < 20; ++c) {
        (void)(*db)->Update([&](Tx& tx) -> Error {
          Bucket* b = *tx.GetBucket("events");
          for (int i = 0; i < 500; ++i) NV_RETURN_IF_ERROR(b->Delete(Key64(oldest++)));
          return Error();
        });
      }
      // Taken when the bucket has been drained, so growth from one cycle to the next shows how
      // well freed pages are reused.
      state.counters["KiB_after_cycle_" + std::to_string(cycle)] =
          static_cast<double>(std::filesystem::file_size(dir.File("q.db"))) / 1024;
    }
  }
}
// The result of interest is the file sizes, which one pass provides. A second pass would overwrite
// the same counters.
BENCHMARK(BM_FillDrainFileSize)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace norvale::msdk::kv

BENCHMARK_MAIN();
