/*
 * Signs with one TPM-backed key from four threads at once and checks each signature against the
 * public point read beforehand. The software TPM, its state and the key folders live under one
 * temporary root, and the provider reaches the TPM and the software storage through a combined
 * storage. The threads share the key and the point, while the counters are split by thread and
 * read after the joins.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "mivo/testing/swtpm/swtpm_fixture.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"
#include "mivo/windows/tpm_key_storage.h"
#include "testing/runner/prerequisite.h"

namespace mivo::windows {
namespace {

namespace fs = std::filesystem;

// One TPM key signed with from several threads at once: the provider's lock
// keeps them to one connection, and every signature verifies.
TEST(TpmKeyRace, ConcurrentSignsAllVerify) {
  std::string pattern = (fs::temp_directory_path() / "mivo-tpmrace-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  fs::create_directory(root + "/state");
  {
    // The inner block ends the provider, the storages and the TPM before the root folder under
    // them is removed.
    auto swtpm = testing::SwtpmFixture::start(root + "/state");
    if (!swtpm) fs::remove_all(root);
    NORVALE_REQUIRE(swtpm, "swtpm cannot start here");
    auto storage = std::make_shared<CombinedKeyStorage>(std::vector<std::shared_ptr<const KeyStorage>>{
        std::make_shared<TpmKeyStorage>(TpmKeyStorageOptions{.tcti = swtpm->tcti(), .folder = root + "/keys"}),
        std::make_shared<SoftwareKeyStorage>(SoftwareKeyStorageOptions{
            .folder = root + "/sw-keys", .sealer = user_key_sealer(root + "/protector")})});
    const WindowsKeyProvider provider("mivo.installation.race", false, storage,
                                      std::make_shared<TctiTbs>(swtpm->tcti()), builtin_host_crypto());
    Checked<OpenedInstallationKey, KeyError> key = provider.create_key();
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key->storage, KeyStorageKind::tpm);
    const P256Bytes point = *key->key->public_key();
    constexpr int kThreads = 4;
    std::vector<int> verified(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The second byte is the thread number, so a signature handed to the wrong thread would
        // fail to verify.
        const Bytes message = {'m', static_cast<std::uint8_t>(t)};
        for (int i = 0; i < 3; ++i) {
          Checked<P256Bytes, KeyError> signature = key->key->sign(message);
          // Each thread writes its own element, so the counters need no lock.
          if (signature.ok() && builtin_host_crypto()->es256_verify(point, message, *signature)) ++verified[t];
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(verified[t], 3) << "thread " << t;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace mivo::windows
