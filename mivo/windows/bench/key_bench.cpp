// Installation-key signing in the software provider and in a private swtpm
// beside a bare OpenSSL ECDSA P-256 sign of the same digest, and each
// provider's create and first open. The swtpm cases are skipped where swtpm
// cannot start.
#include <benchmark/benchmark.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include "mivo/testing/keys/fake_key_storage.h"
#include "mivo/testing/swtpm/swtpm_fixture.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"
#include "mivo/windows/tpm_key_storage.h"

namespace {

using namespace mivo;
using namespace mivo::windows;

struct Setup {
  std::string root;
  std::shared_ptr<SoftwareKeyStorage> storage;
  Setup() {
    // mkdtemp writes the unique suffix over the six X's in place, so it needs a writable string
    // and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-keybench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    storage = std::make_shared<SoftwareKeyStorage>(
        SoftwareKeyStorageOptions{.folder = root + "/keys", .sealer = user_key_sealer(root + "/protector")});
  }
  ~Setup() { std::filesystem::remove_all(root); }
  // Providers made from one Setup share its storage object, so a key created through one lies in
  // the folder the next one uses. The fake TBS is set up to fail with kTbsTpmNotFound, which
  // leaves the software storage as the place a key can go.
  WindowsKeyProvider provider() const {
    return WindowsKeyProvider("mivo.installation.bench", false, storage, testing::FakeTbs::failing(kTbsTpmNotFound),
                              builtin_host_crypto());
  }
};

// Shared by the software, swtpm and baseline signs, so all three hash the same input. With SHA-256
// padding, 200 + 1 + 8 = 209 bytes round up to 256, which is four blocks per sign.
const Bytes kMessage(200, 'm');

void BM_SoftwareSign(benchmark::State& state) {
  Setup s;
  // Created before the loop, so that the timing covers signing and not key generation.
  const OpenedInstallationKey key = *s.provider().create_key();
  for (auto _ : state) benchmark::DoNotOptimize(key.key->sign(kMessage));
}

void BM_OpensslSignBaseline(benchmark::State& state) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  for (auto _ : state) {
    // A new context per iteration makes the baseline pay for allocation and set-up on every sign,
    // as a one-off caller would.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // A DER P-256 signature takes at most 72 bytes: a 2-byte header and two integers of up to 2 +
    // 33 bytes each. 80 leaves room.
    unsigned char der[80];
    // In and out value: the buffer's capacity going in, the signature's length coming out. It has
    // to be set again for each sign.
    std::size_t size = sizeof der;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(md, der, &size, kMessage.data(), kMessage.size());
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(der);
  }
  EVP_PKEY_free(key);
}

void BM_SoftwareCreate(benchmark::State& state) {
  Setup s;
  const WindowsKeyProvider provider = s.provider();
  // The iterations share one provider and one key name, so just the first runs on a folder that no
  // earlier create_key has touched.
  for (auto _ : state) benchmark::DoNotOptimize(provider.create_key());
}

void BM_SoftwareFirstOpen(benchmark::State& state) {
  Setup s;
  // The key is created once outside the timing, because open_key needs a stored key to find.
  const WindowsKeyProvider provider = s.provider();
  (void)provider.create_key();
  for (auto _ : state) benchmark::DoNotOptimize(provider.open_key());
}

// The same over a private swtpm on loopback.
struct TpmSetup {
  std::string root;
  std::unique_ptr<testing::SwtpmFixture> swtpm;
  std::shared_ptr<CombinedKeyStorage> storage;
  // When swtpm does not start, the constructor returns early with `swtpm` and `storage` both null.
  // provider() dereferences `swtpm`, so a benchmark must test that pointer first.
  TpmSetup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-tpmbench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    std::filesystem::create_directory(root + "/state");
    swtpm = testing::SwtpmFixture::start(root + "/state");
    if (!swtpm) return;
    // The TPM storage is listed first and the software storage second, each with its own folder
    // under the root.
    storage = std::make_shared<CombinedKeyStorage>(std::vector<std::shared_ptr<const KeyStorage>>{
        std::make_shared<TpmKeyStorage>(TpmKeyStorageOptions{.tcti = swtpm->tcti(), .folder = root + "/keys"}),
        std::make_shared<SoftwareKeyStorage>(SoftwareKeyStorageOptions{
            .folder = root + "/sw-keys", .sealer = user_key_sealer(root + "/protector")})});
  }
  ~TpmSetup() {
    // swtpm has to stop before its state folder is deleted. Left to member destruction, it would
    // stop only after this body had removed the files.
    swtpm.reset();
    std::filesystem::remove_all(root);
  }
  WindowsKeyProvider provider() const {
    return WindowsKeyProvider("mivo.installation.bench", false, storage, std::make_shared<TctiTbs>(swtpm->tcti()),
                              builtin_host_crypto());
  }
};

void BM_SwtpmSign(benchmark::State& state) {
  TpmSetup s;
  if (!s.swtpm) return state.SkipWithError("swtpm cannot start here");
  const OpenedInstallationKey key = *s.provider().create_key();
  // The combined storage also holds a software member. Without this test, a key that landed there
  // would be timed and reported as a TPM sign.
  if (key.storage != KeyStorageKind::tpm) return state.SkipWithError("key not in the TPM");
  for (auto _ : state) benchmark::DoNotOptimize(key.key->sign(kMessage));
}

void BM_SwtpmCreate(benchmark::State& state) {
  TpmSetup s;
  if (!s.swtpm) return state.SkipWithError("swtpm cannot start here");
  const WindowsKeyProvider provider = s.provider();
  // As in the software case, later iterations create again under the same name on the same TPM.
  for (auto _ : state) benchmark::DoNotOptimize(provider.create_key());
}

void BM_SwtpmFirstOpen(benchmark::State& state) {
  TpmSetup s;
  if (!s.swtpm) return state.SkipWithError("swtpm cannot start here");
  const WindowsKeyProvider provider = s.provider();
  (void)provider.create_key();
  for (auto _ : state) benchmark::DoNotOptimize(provider.open_key());
}

BENCHMARK(BM_SoftwareSign);
// Wall time, because swtpm does the work outside this thread and the thread's CPU time would leave
// out the wait for it.
BENCHMARK(BM_SwtpmSign)->UseRealTime();
BENCHMARK(BM_OpensslSignBaseline);
BENCHMARK(BM_SoftwareCreate)->UseRealTime();
BENCHMARK(BM_SoftwareFirstOpen)->UseRealTime();
BENCHMARK(BM_SwtpmCreate)->UseRealTime();
BENCHMARK(BM_SwtpmFirstOpen)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
