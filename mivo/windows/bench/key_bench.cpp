// Installation-key signing in the software provider beside a bare OpenSSL
// ECDSA P-256 sign of the same digest, and the provider's create and first open.
#include <benchmark/benchmark.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include "mivo/testing/keys/fake_key_storage.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"

namespace {

using namespace mivo;
using namespace mivo::windows;

struct Setup {
  std::string root;
  std::shared_ptr<SoftwareKeyStorage> storage;
  Setup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-keybench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    storage = std::make_shared<SoftwareKeyStorage>(
        SoftwareKeyStorageOptions{.folder = root + "/keys", .sealer = user_key_sealer(root + "/protector")});
  }
  ~Setup() { std::filesystem::remove_all(root); }
  WindowsKeyProvider provider() const {
    return WindowsKeyProvider("mivo.installation.bench", false, storage, testing::FakeTbs::failing(kTbsTpmNotFound),
                              builtin_host_crypto());
  }
};

const Bytes kMessage(200, 'm');

void BM_SoftwareSign(benchmark::State& state) {
  Setup s;
  const OpenedInstallationKey key = *s.provider().create_key();
  for (auto _ : state) benchmark::DoNotOptimize(key.key->sign(kMessage));
}

void BM_OpensslSignBaseline(benchmark::State& state) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char der[80];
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
  for (auto _ : state) benchmark::DoNotOptimize(provider.create_key());
}

void BM_SoftwareFirstOpen(benchmark::State& state) {
  Setup s;
  const WindowsKeyProvider provider = s.provider();
  (void)provider.create_key();
  for (auto _ : state) benchmark::DoNotOptimize(provider.open_key());
}

BENCHMARK(BM_SoftwareSign);
BENCHMARK(BM_OpensslSignBaseline);
BENCHMARK(BM_SoftwareCreate)->UseRealTime();
BENCHMARK(BM_SoftwareFirstOpen)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
