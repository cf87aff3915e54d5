/*
 * Checks the TPM query against a live software TPM and against connections that cannot open, then
 * checks that key creation falls back to software storage when no TPM is found. The tests that
 * touch the disk work in their own temporary folder.
 */
#include "mivo/windows/tpm_tbs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mivo/testing/keys/fake_key_storage.h"
#include "mivo/testing/swtpm/swtpm_fixture.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"
#include "testing/runner/prerequisite.h"

namespace mivo::windows {
namespace {

struct TempRoot {
  std::string path;
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-tpm-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    path = ::mkdtemp(pattern.data());
  }
  ~TempRoot() { std::filesystem::remove_all(path); }
};

TEST(TctiTbs, Swtpm20IsVersion2) {
  TempRoot root;
  std::filesystem::create_directory(root.path + "/state");
  auto swtpm = testing::SwtpmFixture::start(root.path + "/state");
  NORVALE_REQUIRE(swtpm, "swtpm cannot start here");
  Checked<TpmDeviceInfo, NcryptStatus> info = TctiTbs(swtpm->tcti()).get_device_info();
  ASSERT_TRUE(info.ok()) << std::hex << info.failure();
  EXPECT_EQ(info->tpm_version, 2u);
}

TEST(TctiTbs, AbsentOrRefusedIsTpmNotFound) {
  // Three ways to fail: a device node that does not exist, a port expected to refuse the
  // connection, and a name that matches no TCTI. All must give the same status.
  for (const std::string tcti : {"device:/nonexistent/tpmrm0", "swtpm:host=127.0.0.1,port=1", "no-such-tcti"}) {
    SCOPED_TRACE(tcti);
    Checked<TpmDeviceInfo, NcryptStatus> info = TctiTbs(tcti).get_device_info();
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.failure(), kTbsTpmNotFound);
  }
}

TEST(TctiTbs, WithoutATpmKeysGoToTheSoftwareProvider) {
  TempRoot root;
  auto storage = std::make_shared<SoftwareKeyStorage>(
      SoftwareKeyStorageOptions{.folder = root.path + "/keys", .sealer = user_key_sealer(root.path + "/protector")});
  const WindowsKeyProvider provider("mivo.installation.notpm", false, storage,
                                    std::make_shared<TctiTbs>("swtpm:host=127.0.0.1,port=1"), builtin_host_crypto());
  // The provider gets a software store and a TPM query that fails, so the storage kind in the
  // result shows which path it took.
  Checked<OpenedInstallationKey, KeyError> key = provider.create_key();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->storage, KeyStorageKind::software);
}

}  // namespace
}  // namespace mivo::windows
