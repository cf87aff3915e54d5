// A first-install load (new key, identity and privacy code written) with the
// software provider and with a private swtpm, beside the bare store writes the
// load makes (the identity and the privacy code document). The swtpm case is
// skipped where swtpm cannot start.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "mivo/core/identity/identity.h"
#include "mivo/testing/keys/fake_key_storage.h"
#include "mivo/testing/swtpm/swtpm_fixture.h"
#include "mivo/windows/data_directory.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"
#include "mivo/windows/tpm_key_storage.h"
#include "mivo/windows/tpm_tbs.h"
#include "mivo/windows/user_protector.h"

namespace {

using namespace mivo;
using namespace mivo::windows;

// Owns one temporary folder for a single run of a benchmark function and deletes it with all its
// contents at the end.
struct Folder {
  std::string root;
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-identitybench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(root); }
};

// The key provider, protector and crypto are built once and shared by all rounds; what changes
// from round to round is the data directory.
void first_install_loads(benchmark::State& state, const std::shared_ptr<const KeyStorage>& storage,
                         const std::shared_ptr<const TbsPort>& tbs, const std::string& root) {
  const auto crypto = builtin_host_crypto();
  const UserSecretProtector protector(root + "/protector");
  const WindowsKeyProvider keys("mivo.installation.bench", false, storage, tbs, crypto);
  int round = 0;
  for (auto _ : state) {
    // Opening the directory happens with the clock stopped, so only the load itself is measured.
    state.PauseTiming();
    // The counter gives data0, data1 and so on, so no round finds documents that an earlier one
    // wrote.
    auto directory = store_open_data_directory(root + "/data" + std::to_string(round++), false);
    if (!directory) {
      state.SkipWithError("data directory");
      return;
    }
    state.ResumeTiming();
    auto loaded = identity_load_local_state(
        IdentityHost{*directory->documents(), keys, protector, *crypto, "", nullptr}, "https://api.example.test");
    if (!loaded.ok()) state.SkipWithError("load failed");
    // Keeps the compiler from dropping a result that is not otherwise used.
    benchmark::DoNotOptimize(loaded);
  }
}

void BM_FirstInstallSoftware(benchmark::State& state) {
  Folder f;
  // The sealer uses the same protector folder that first_install_loads gives to its own protector.
  auto storage = std::make_shared<SoftwareKeyStorage>(
      SoftwareKeyStorageOptions{.folder = f.root + "/keys", .sealer = user_key_sealer(f.root + "/protector")});
  // The TBS port is set to fail with kTbsTpmNotFound, which leaves the software storage as the
  // only key storage in this case.
  first_install_loads(state, storage, testing::FakeTbs::failing(kTbsTpmNotFound), f.root);
}

void BM_FirstInstallSwtpm(benchmark::State& state) {
  // Declared before the simulator, so it is destroyed after it: the simulator has ended by the
  // time its state folder is deleted.
  Folder f;
  std::filesystem::create_directories(f.root + "/swtpm");
  auto swtpm = testing::SwtpmFixture::start(f.root + "/swtpm");
  if (!swtpm) return state.SkipWithError("swtpm cannot start");
  // The TPM storage and the TBS port passed below both reach the same simulator through its
  // connection text, while the two storages keep their keys in separate folders.
  auto storage = std::make_shared<CombinedKeyStorage>(std::vector<std::shared_ptr<const KeyStorage>>{
      std::make_shared<TpmKeyStorage>(TpmKeyStorageOptions{.tcti = swtpm->tcti(), .folder = f.root + "/keys"}),
      std::make_shared<SoftwareKeyStorage>(
          SoftwareKeyStorageOptions{.folder = f.root + "/sw-keys", .sealer = user_key_sealer(f.root + "/protector")})});
  first_install_loads(state, storage, std::make_shared<TctiTbs>(swtpm->tcti()), f.root);
}

// The store writes of a first install alone: the identity, then the privacy code.
void BM_StoreWritesBaseline(benchmark::State& state) {
  Folder f;
  // One directory serves all iterations, so from the second one on both names have been written
  // before, unlike in the load benchmarks.
  auto directory = store_open_data_directory(f.root + "/data", false);
  if (!directory) return state.SkipWithError("data directory");
  // Only the lengths matter here: each iteration writes 420 + 300 = 720 bytes of filler.
  const std::string identity(420, 'i');
  const std::string code(300, 'c');
  for (auto _ : state) {
    if (!directory->documents()->write("installation_identity", as_bytes(identity)).ok() ||
        !directory->documents()->write("privacy_support_code", as_bytes(code)).ok()) {
      state.SkipWithError("write failed");
    }
  }
}

BENCHMARK(BM_FirstInstallSoftware)->Unit(benchmark::kMicrosecond);
// The iteration count is fixed at ten, while for the other two the library picks it from the
// measured time.
BENCHMARK(BM_FirstInstallSwtpm)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StoreWritesBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
