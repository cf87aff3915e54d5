// The queue's cost against plain SQLite in the same run: an enqueue beside a
// bare prepared INSERT under the same pragmas, and the opening of a full 32 MiB
// queue (verification, quick check, reconciliation) beside a bare open with a
// quick check. Also reports the file size full and after a drain, and the file
// system the files live on (set MIVO_BENCH_DIR to choose it).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mivo/core/events/queue.h"
#include "mivo/core/events/testing/queue_files.h"

namespace {

// The last field has 43 characters from the base64url alphabet, as open_event_queue demands;
// another length would be refused as an invalid argument.
const mivo::QueueBinding kBinding{"ins_0123456789abcdef0123456789abcdef", "gen-1",
                                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_6"};
constexpr std::uint64_t kNow = 1'700'000'000'000;

std::string bench_dir() {
  const char* chosen = std::getenv("MIVO_BENCH_DIR");
  std::string base = chosen ? chosen : std::filesystem::temp_directory_path().string();
  // mkdtemp replaces the six X characters in place, so after the call pattern holds the real
  // directory name.
  std::string pattern = base + "/mivo-queue-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  struct statfs fs {};
  ::statfs(pattern.c_str(), &fs);
  // The file system type is printed because commit times depend on it: a sync costs almost nothing
  // on a memory-backed file system and much more on a disk.
  std::fprintf(stderr, "queue files in %s (file system type 0x%lx)\n", pattern.c_str(),
               static_cast<unsigned long>(fs.f_type));
  return pattern;
}

// The directory is made on the first call and the same one is returned for the rest of the
// process.
const std::string& dir() {
  static const std::string d = [] {
    std::string made = bench_dir();
    std::atexit([] { std::filesystem::remove_all(dir()); });
    return made;
  }();
  return d;
}

// Puts n in hexadecimal into the last twelve digits of the ID, so n = 255 ends in 0000000000ff.
// Distinct IDs matter because a repeated one would take the duplicate path and store nothing. The
// session ID is constant, so after the first event the session lookup finds an existing row.
mivo::PendingEvent event(std::int64_t n) {
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
  mivo::PendingEvent e;
  e.app_version = "2.4.0";
  e.os_version = "10.0";
  e.sdk_version = "1.0.0";
  e.platform_version = "windows";
  e.event_id = id;
  e.installation_id = kBinding.installation_id;
  e.event_name = "screen.view";
  e.session_id = "session-00000000-0000-4000-8000-000000000002";
  e.properties = {{"screen", std::string("settings")}, {"count", std::int64_t{3}}};
  e.occurred_at = mivo::UtcInstant::from_unix_millis(1'700'000'000'000).value();
  return e;
}

void BM_Enqueue(benchmark::State& state) {
  const std::string path = dir() + "/enqueue.sqlite3";
  // The benchmark library may call this function several times while it settles on an iteration
  // count, so each call starts from an absent file.
  std::filesystem::remove(path);
  auto q = mivo::open_event_queue(path, kBinding, {}, kNow);
  // An error set before the loop makes the loop run zero times, so q is not dereferenced after a
  // failed open.
  if (!q) state.SkipWithError("open failed");
  std::int64_t n = 0;
  for (auto _ : state) {
    auto r = mivo::enqueue_event(*q, event(++n), kNow);
    if (!r || *r != mivo::EnqueueOutcome::stored) {
      // Full: empty it outside the timing and go on.
      state.PauseTiming();
      mivo::testing::RawConnection raw(path);
      // Rows and counters have to be reset together: admission reads the counters in queue_state,
      // so deleting the rows alone would leave the queue looking full.
      raw.exec("DELETE FROM events; UPDATE queue_state SET event_count = 0, payload_bytes = 0;");
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_Enqueue);

void BM_BaselinePreparedInsert(benchmark::State& state) {
  const std::string path = dir() + "/bare.sqlite3";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The same journal, sync, foreign key and secure delete settings that the queue applies on
  // opening, so the difference in time comes from the queue's own statements.
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; "
               "PRAGMA secure_delete = ON; CREATE TABLE t (id TEXT, payload BLOB);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2)", -1, &insert, nullptr);
  const std::string payload(600, 'x');
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(++n);
    // Bindings survive sqlite3_reset while id dies with the round, so SQLite is told to copy it.
    // The payload outlives the statement and is bound without a copy.
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    // With no explicit transaction each step commits by itself, which matches the one transaction
    // per event in enqueue_event.
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_BaselinePreparedInsert);

// A queue holding 1,024 payloads of 32 KiB (the 32 MiB bound).
const std::string& full_queue() {
  static const std::string path = [] {
    const std::string p = dir() + "/full.sqlite3";
    { auto q = mivo::open_event_queue(p, kBinding, {}, kNow); }
    // The queue was opened and closed just before, so the tables and the queue_state row exist for
    // this raw connection to fill.
    mivo::testing::RawConnection raw(p);
    // The counters must agree with the rows, 1,024 * 32,768 = 33,554,432, or the first opening
    // would spend time correcting them. The final checkpoint moves the log into the main file, so
    // a plain copy of that file and its size are complete.
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1024) "
        "INSERT INTO events (event_id, idempotency_key, delivery_class, payload, enqueued_at) "
        "SELECT 'e' || i, 'evt-e' || i, 'custom_event', randomblob(32768), 1 FROM n;"
        "UPDATE queue_state SET event_count = 1024, payload_bytes = 33554432; PRAGMA wal_checkpoint(TRUNCATE);");
    return p;
  }();
  return path;
}

// The queue is destroyed at the end of each round, so closing is part of the measured time, as it
// is in the baseline.
void BM_OpenFullQueue(benchmark::State& state) {
  const std::string& path = full_queue();
  for (auto _ : state) {
    auto q = mivo::open_event_queue(path, kBinding, {}, kNow);
    if (!q) state.SkipWithError("open failed");
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_OpenFullQueue)->Unit(benchmark::kMillisecond);

void BM_BaselineOpenAndQuickCheck(benchmark::State& state) {
  const std::string& path = full_queue();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA quick_check", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
}
BENCHMARK(BM_BaselineOpenAndQuickCheck)->Unit(benchmark::kMillisecond);

void BM_FileSizeFullAndDrained(benchmark::State& state) {
  const std::string path = dir() + "/drain.sqlite3";
  // Works on a copy because the drain would otherwise empty the file that the opening benchmarks
  // share.
  std::filesystem::copy_file(full_queue(), path, std::filesystem::copy_options::overwrite_existing);
  const double full = static_cast<double>(std::filesystem::file_size(path));
  for (auto _ : state) {
    auto q = mivo::open_event_queue(path, kBinding, {}, kNow);
    mivo::testing::RawConnection raw(path);
    raw.exec("DELETE FROM events; UPDATE queue_state SET event_count = 0, payload_bytes = 0;");
    (void)mivo::checkpoint_event_queue(*q);
  }
  state.counters["full_bytes"] = full;
  // Read after the checkpoint, when the deletions have reached the main file and not just the log.
  state.counters["drained_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
// A second round would open a queue that is already empty, so exactly one is run.
BENCHMARK(BM_FileSizeFullAndDrained)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
