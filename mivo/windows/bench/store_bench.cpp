// Document store writes (temporary file, write, fsync, close, rename, fsync of
// the folder) at 4 and 64 KiB, beside the baseline of a bare write + fsync +
// rename of the same bytes. Each reports its p50 and p99 latency.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mivo/windows/document_store.h"

namespace {

struct Folder {
  std::string path;
  // Both benchmarks name their files relative to this descriptor. It stays open until the
  // destructor, so a store or lambda that uses it must not outlive the Folder.
  int fd = -1;
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-store-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~Folder() {
    ::close(fd);
    std::filesystem::remove_all(path);
  }
};

// Runs `op` once per iteration and keeps one latency sample for each. `op` returns false on
// failure, which ends the benchmark without any percentiles.
template <class Op>
void timed(benchmark::State& state, Op op) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!op()) {
      state.SkipWithError("write failed");
      return;
    }
    // The clock is read before push_back runs, so growth of the vector does not enter the sample.
    // It does count in the time the benchmark library itself reports.
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // Takes the sample at the rounded-down rank, without interpolation. With 100 samples, 0.99 * 99
  // = 98.01 picks index 98 and 0.50 * 99 = 49.5 picks index 49. It needs at least one sample.
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_StoreWrite(benchmark::State& state) {
  Folder folder;
  mivo::windows::FileDocumentStore store(folder.fd);
  const mivo::Bytes bytes(static_cast<std::size_t>(state.range(0)), 'x');
  timed(state, [&] { return store.write("sdk_config_cache", bytes).ok(); });
}

void BM_RawWriteFsyncRename(benchmark::State& state) {
  Folder folder;
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  timed(state, [&] {
    // A successful rename takes "doc.tmp" away, so the next iteration creates a new file again.
    const int fd = ::openat(folder.fd, "doc.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as a failure and skips the fsync. The fsync comes before the rename, so
    // the final name never points at data that has not been flushed.
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return ok && ::renameat(folder.fd, "doc.tmp", folder.fd, "doc.json") == 0;
  });
}

// The arguments are sizes in bytes, 4096 and 65536. Wall time is used because a write spends much
// of its time waiting for the disk.
BENCHMARK(BM_StoreWrite)->Arg(4 << 10)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_RawWriteFsyncRename)->Arg(4 << 10)->Arg(64 << 10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
