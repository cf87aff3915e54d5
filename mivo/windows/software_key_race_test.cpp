// Concurrent signs with one software installation key: every signature verifies.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "mivo/testing/keys/fake_key_storage.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"

namespace mivo::windows {
namespace {

// Four threads share one key handle and sign 20 messages each, so 4 x 20 = 80 signatures must
// verify. A failed sign and a wrong signature both leave the count short.
TEST(SoftwareKeyRace, ConcurrentSignsAllVerify) {
  // mkdtemp writes the final name into this string, so it must be a mutable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "mivo-keyrace-XXXXXX").string();
  const std::string root = ::mkdtemp(pattern.data());
  auto storage = std::make_shared<SoftwareKeyStorage>(
      SoftwareKeyStorageOptions{.folder = root + "/keys", .sealer = user_key_sealer(root + "/protector")});
  const WindowsKeyProvider provider("mivo.installation.race", false, storage,
                                    testing::FakeTbs::failing(kTbsTpmNotFound), builtin_host_crypto());
  const OpenedInstallationKey key = *provider.create_key();
  const P256Bytes point = *key.key->public_key();
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop changes it; the rest is captured by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The pair of thread and round makes each message distinct, so a signature mixed up
        // between threads would not verify.
        const Bytes message{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
        Checked<P256Bytes, KeyError> signature = key.key->sign(message);
        if (signature.ok() && builtin_host_crypto()->es256_verify(point, message, *signature)) ++verified;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(verified.load(), 80);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace mivo::windows
