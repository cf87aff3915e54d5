/*
 * Runs the TPM key storage against a software TPM, both directly and through the installation key
 * provider. The fixture keeps the TPM's state, both key folders and the protector under one
 * temporary root, and builds fresh storages for each call, so a later step finds a key through its
 * file alone. Restarting the TPM with or without its state separates a key that must reopen from
 * one that must not. The tests then damage the key file, delete the key and ask under wrong names.
 */
#include "mivo/windows/tpm_key_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "mivo/testing/swtpm/swtpm_fixture.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"
#include "testing/runner/prerequisite.h"

namespace mivo::windows {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyName = "mivo.installation.tpmtest";

// A private swtpm with its state, the TPM and software key folders and the
// user protector in one temporary folder.
class TpmKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mivo-tpmkey-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // `root_` is set after mkdtemp has succeeded, so TearDown removes nothing when it failed.
    root_ = pattern;
    fs::create_directory(root_ + "/state");
    swtpm_ = testing::SwtpmFixture::start(root_ + "/state");
    NORVALE_REQUIRE(swtpm_, "swtpm cannot start here");
  }
  void TearDown() override {
    swtpm_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string tpm_folder() const { return root_ + "/tpm-keys"; }

  std::shared_ptr<const TpmKeyStorage> tpm_storage() const {
    return std::make_shared<TpmKeyStorage>(TpmKeyStorageOptions{.tcti = swtpm_->tcti(), .folder = tpm_folder()});
  }

  // The TPM storage comes first in the list, and the address is read from the running TPM at each
  // call, so a provider built after a restart reaches the new instance.
  WindowsKeyProvider provider() const {
    auto software = std::make_shared<SoftwareKeyStorage>(SoftwareKeyStorageOptions{
        .folder = root_ + "/sw-keys", .sealer = user_key_sealer(root_ + "/protector")});
    auto storage = std::make_shared<CombinedKeyStorage>(
        std::vector<std::shared_ptr<const KeyStorage>>{tpm_storage(), std::move(software)});
    return WindowsKeyProvider(std::string(kKeyName), false, std::move(storage),
                              std::make_shared<TctiTbs>(swtpm_->tcti()), builtin_host_crypto());
  }

  // Stops the old TPM first, as both use the same state folder. With `wipe` the new one starts
  // from empty state and can no longer load blobs the old one wrapped, while the key files stay
  // where they are.
  bool restart(bool wipe) {
    swtpm_.reset();
    if (wipe) {
      fs::remove_all(root_ + "/state");
      fs::create_directory(root_ + "/state");
    }
    swtpm_ = testing::SwtpmFixture::start(root_ + "/state");
    return swtpm_ != nullptr;
  }

  static void expect_signs(const InstallationKey& key) {
    const Bytes message = {'h', 'e', 'l', 'l', 'o'};
    Checked<P256Bytes, KeyError> point = key.public_key();
    ASSERT_TRUE(point.ok());
    for (int i = 0; i < 3; ++i) {
      Checked<P256Bytes, KeyError> signature = key.sign(message);
      ASSERT_TRUE(signature.ok());
      EXPECT_TRUE(builtin_host_crypto()->es256_verify(*point, message, *signature));
    }
  }

  std::string root_;
  std::unique_ptr<testing::SwtpmFixture> swtpm_;
};

TEST_F(TpmKeyTest, KeyCreatedInTheTpmReopensAfterARestartAndItsSignaturesVerify) {
  Checked<OpenedInstallationKey, KeyError> created = provider().create_key();
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->storage, KeyStorageKind::tpm);
  EXPECT_EQ(created->provider_name, kPlatformProviderName);
  expect_signs(*created->key);
  const P256Bytes point = *created->key->public_key();
  // Letting the key go leaves its file as the one way back to it.
  created->key.reset();

  ASSERT_TRUE(restart(false));
  Checked<OpenedInstallationKey, KeyError> opened = provider().open_key();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->storage, KeyStorageKind::tpm);
  EXPECT_EQ(*opened->key->public_key(), point);
  expect_signs(*opened->key);
}

TEST_F(TpmKeyTest, KeyOfAWipedTpmIsNotFoundAndTheNextCreateReplacesIt) {
  ASSERT_TRUE(provider().create_key().ok());
  ASSERT_TRUE(restart(true));
  // The key file outlives the wipe, so this goes through the failed trial load in open_key, which
  // the provider reports as key_not_found.
  Checked<OpenedInstallationKey, KeyError> opened = provider().open_key();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.failure(), KeyError::key_not_found);
  Checked<OpenedInstallationKey, KeyError> created = provider().create_key();
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->storage, KeyStorageKind::tpm);
  expect_signs(*created->key);
}

TEST_F(TpmKeyTest, DamagedKeyFileIsABadKeysetNeverACrash) {
  ASSERT_TRUE(provider().create_key().ok());
  const std::string path = tpm_folder() + "/" + std::string(kKeyName);
  std::ifstream in(path, std::ios::binary);
  const Bytes good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps the offsets below inside the file and past the magic.
  ASSERT_GT(good.size(), 100u);
  struct Case {
    const char* what;
    Bytes content;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"truncated", Bytes(good.begin(), good.end() - 1)});
  cases.push_back({"one byte more", good});
  cases.back().content.push_back(0);
  cases.push_back({"wrong magic", good});
  // Turns the last magic byte from '1' (0x31) into '0' (0x30).
  cases.back().content[3] ^= 1;
  cases.push_back({"private part altered", good});
  // The private part ends the file, so the change lands there. The layout still decodes, and the
  // TPM's own integrity check has to refuse it.
  cases.back().content[good.size() - 10] ^= 0x40;
  cases.push_back({"public point altered", good});
  // The public area comes first, and the private part's integrity value covers the name hashed
  // from it, so a changed public byte no longer matches.
  cases.back().content[good.size() / 3] ^= 0x01;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.content.data()), static_cast<std::streamsize>(c.content.size()));
    }
    // The storage is asked directly for the exact status, then the provider for the error it makes
    // of it.
    Checked<std::unique_ptr<KspProvider>, NcryptStatus> tpm = tpm_storage()->open_provider(kPlatformProviderName);
    ASSERT_TRUE(tpm.ok());
    Checked<std::unique_ptr<KspKey>, NcryptStatus> key = (*tpm)->open_key(kKeyName, 0);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.failure(), kNteBadKeyset);
    Checked<OpenedInstallationKey, KeyError> opened = provider().open_key();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.failure(), KeyError::key_not_found);
  }
}

TEST_F(TpmKeyTest, DeleteRemovesTheKeyAndItsAttestationKey) {
  ASSERT_TRUE(provider().create_key().ok());
  const std::string attestation = tpm_folder() + "/" + std::string(kKeyName) + ".attestation";
  // The content is not looked at; delete_key needs just a file of that name.
  std::ofstream(attestation) << "ak";
  ASSERT_TRUE(provider().delete_key().ok());
  EXPECT_FALSE(fs::exists(tpm_folder() + "/" + std::string(kKeyName)));
  EXPECT_FALSE(fs::exists(attestation));
  Checked<OpenedInstallationKey, KeyError> opened = provider().open_key();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.failure(), KeyError::key_not_found);
  EXPECT_TRUE(provider().delete_key().ok());  // an absent key is a success
}

TEST_F(TpmKeyTest, ProviderOpensOnlyUnderItsOwnName) {
  Checked<std::unique_ptr<KspProvider>, NcryptStatus> software = tpm_storage()->open_provider(kSoftwareProviderName);
  ASSERT_FALSE(software.ok());
  EXPECT_EQ(software.failure(), kNteNotFound);
  Checked<std::unique_ptr<KspProvider>, NcryptStatus> tpm = tpm_storage()->open_provider(kPlatformProviderName);
  ASSERT_TRUE(tpm.ok());
  // The TPM answers here, so a refusal comes from the name check, which runs before a file is
  // read.
  for (std::string_view bad : {"", ".hidden", "a/b", "../x"}) {
    SCOPED_TRACE(bad);
    Checked<std::unique_ptr<KspKey>, NcryptStatus> key = (*tpm)->open_key(bad, 0);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.failure(), kNteInvalidParameter);
  }
}

}  // namespace
}  // namespace mivo::windows
