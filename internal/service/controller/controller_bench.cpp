// How much the controller adds to a saved change, and what a status copy costs.
// `mutate` saves "state.json" atomically under the controller's lock; its
// baseline is a raw write + fsync + rename of the same bytes in the same folder,
// measured in the same run. Run it on the disk the service would use.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/service/controller/controller.h"
#include "internal/service/controller/disabled_config.h"

namespace norvale::controller {
namespace {

// The benchmarks measure the controller, never a connection: every attempt
// fails at once.
class IdleEngine final : public Engine {
 public:
  Error Run(const Context&, const store::Intent&, const store::Settings&, const ProgressFunc&) override {
    return Error::New("no connection in this benchmark");
  }
};

std::string TempDir() {
  const char* base = std::getenv("NORVALE_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/var/tmp") + "/norvale-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

store::Persistent TypicalState() {
  store::Persistent p;
  p.setup_complete = true;
  p.intent = {.mode = "country", .country_code = "DE", .server_id = "de-17", .protocol = "openvpn"};
  p.boot_id = "boot-counter:12";
  p.version = "1.0.9.0";
  p.service_boot = "boot-counter:12";
  p.config = DisabledConfig();
  p.config["a"] = true;
  p.config["wi"] = {{"ka", "connected"}, {"kab", false}, {"as", "prod"}};
  return p;
}

void RawWrite(const std::string& dir, const std::string& bytes, bool sync_dir) {
  const std::string tmp = dir + "/.raw-tmp";
  const std::string target = dir + "/raw.json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0 ||
      ::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    std::abort();
  }
  if (sync_dir) {
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || ::fsync(d) != 0 || ::close(d) != 0) std::abort();
  }
}

// The baseline; with a true argument also the folder's fsync that makes the
// rename itself durable, which the data-directory store does on every write.
void BM_RawWriteFsyncRename(benchmark::State& state) {
  const bool sync_dir = state.range(0) != 0;
  const std::string dir = TempDir();
  auto p = TypicalState();
  std::string a = store::EncodePersistent(p);
  p.settings.auto_connect = !p.settings.auto_connect;
  std::string b = store::EncodePersistent(p);
  bool flip = false;
  for (auto _ : state) {
    RawWrite(dir, flip ? a : b, sync_dir);
    flip = !flip;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWriteFsyncRename)->Arg(0)->Arg(1)->UseRealTime();

void BM_MutateSettings(benchmark::State& state) {
  const std::string dir = TempDir();
  auto controller = Controller::New(std::make_shared<SavedStateStore>(store::Store(dir)),
                                    std::make_shared<IdleEngine>(), TypicalState());
  bool on = false;
  for (auto _ : state) {
    if (Error err = controller->Settings({{"autoConnect", on}})) std::abort();
    on = !on;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MutateSettings)->UseRealTime();

void BM_Snapshot(benchmark::State& state) {
  auto p = TypicalState();
  p.desired_connected = true;
  struct NoSave final : Store {
    Error Save(const store::Persistent&) override { return {}; }
  };
  auto controller = Controller::New(std::make_shared<NoSave>(), std::make_shared<IdleEngine>(), p);
  for (auto _ : state) benchmark::DoNotOptimize(controller->Snapshot());
}
BENCHMARK(BM_Snapshot);

void BM_Persistent(benchmark::State& state) {
  struct NoSave final : Store {
    Error Save(const store::Persistent&) override { return {}; }
  };
  auto controller = Controller::New(std::make_shared<NoSave>(), std::make_shared<IdleEngine>(), TypicalState());
  for (auto _ : state) benchmark::DoNotOptimize(controller->Persistent());
}
BENCHMARK(BM_Persistent);

}  // namespace
}  // namespace norvale::controller

BENCHMARK_MAIN();
