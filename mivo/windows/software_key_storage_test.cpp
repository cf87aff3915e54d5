/*
 * Runs the file-backed software key storage through WindowsKeyProvider, on folders in a temporary
 * directory. Each StorageFixture holds a protector folder and a key folder under one TempRoot, and
 * each provider() call builds a new storage over them, so a key passes from one provider to the
 * next through its file. The tests create a key, then alter its properties, bytes, ownership or
 * folder, and look at what open_key answers. A key that cannot be accepted reads as key_not_found,
 * and a refused folder as key_failure. Parts that need a foreign owner or machine scope run only
 * as root.
 */
#include "mivo/windows/software_key_storage.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "mivo/testing/keys/fake_key_storage.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "testing/runner/prerequisite.h"

namespace mivo::windows {
namespace {

namespace fs = std::filesystem;

const std::string kStorageKeyName = "mivo.installation.0123456789abcdef0123456789abcdef0123";

// Owns the directory and removes the whole tree when destroyed, so an instance must not be copied:
// the copy's end would delete the files under the original.
struct TempRoot {
  std::string path;
  TempRoot() {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a mutable
    // string; the directory is created with mode 0700.
    std::string pattern = (fs::temp_directory_path() / "mivo-keys-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempRoot() { fs::remove_all(path); }
  std::string at(const std::string& relative) const { return path + "/" + relative; }
};

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates an existing file in place, so its owner and mode stay as they were and only the
// content differs.
void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Seals through the user protector and keeps the last record it sealed.
class RecordingSealer final : public KeySealer {
 public:
  explicit RecordingSealer(std::string folder) : real_(user_key_sealer(std::move(folder))) {}
  std::optional<Bytes> seal(ByteView record, std::string_view name) const override {
    // Taken before sealing, so the plain record is at hand whatever the real sealer returns;
    // `last` is mutable because seal is const.
    last = Bytes(record.begin(), record.end());
    return real_->seal(record, name);
  }
  std::optional<Bytes> open(ByteView sealed, std::string_view name) const override { return real_->open(sealed, name); }
  mutable Bytes last;

 private:
  std::shared_ptr<const KeySealer> real_;
};

// Member order matters: `sealer` and `folder` are initialised from `root`, so it must be declared
// first, and it is then destroyed last.
struct StorageFixture {
  TempRoot root;
  std::shared_ptr<RecordingSealer> sealer = std::make_shared<RecordingSealer>(root.at("protector"));
  std::string folder = root.at("keys");
  // Reaches only the WindowsKeyProvider; the key folder is the same temporary one in both scopes.
  bool machine = false;
  std::shared_ptr<SoftwareKeyStorage> storage() const {
    return std::make_shared<SoftwareKeyStorage>(SoftwareKeyStorageOptions{.folder = folder, .sealer = sealer});
  }
  WindowsKeyProvider provider() const {
    // The fake TBS reports that there is no TPM, so the outcome does not depend on the hardware of
    // the test machine.
    return WindowsKeyProvider(kStorageKeyName, machine, storage(), testing::FakeTbs::failing(kTbsTpmNotFound),
                              builtin_host_crypto());
  }
  std::string key_file() const { return folder + "/" + kStorageKeyName; }
};

TEST(SoftwareKeys, CreateOpenSignVerify) {
  for (bool machine : {false, true}) {
    SCOPED_TRACE(machine ? "machine" : "user");
    // Uses continue and not a test skip, so the user-scope round still counts when the test runs
    // without root.
    if (machine && ::geteuid() != 0) continue;
    StorageFixture f;
    f.machine = machine;
    const WindowsKeyProvider provider = f.provider();
    EXPECT_EQ(provider.open_key().failure(), KeyError::key_not_found);
    const OpenedInstallationKey created = *provider.create_key();
    EXPECT_EQ(created.provider_name, kSoftwareProviderName);
    EXPECT_EQ(created.storage, KeyStorageKind::software);
    const OpenedInstallationKey opened = *provider.open_key();
    // Equal public keys show that the opened key is the created one and not a fresh key under the
    // same name.
    EXPECT_EQ(*opened.key->public_key(), *created.key->public_key());
    const Bytes message{'m', 's', 'g'};
    const P256Bytes signature = *opened.key->sign(message);
    EXPECT_TRUE(builtin_host_crypto()->es256_verify(*opened.key->public_key(), message, signature));
    struct stat st {};
    ASSERT_EQ(::lstat(f.key_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    struct stat folder {};
    ASSERT_EQ(::lstat(f.folder.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    // The scalar is the record's last 32 bytes; the file never holds it.
    ASSERT_GE(f.sealer->last.size(), 32u);
    const Bytes scalar(f.sealer->last.end() - 32, f.sealer->last.end());
    const Bytes content = file_bytes(f.key_file());
    // std::search returns the end of the content when the scalar occurs nowhere in it.
    EXPECT_EQ(std::search(content.begin(), content.end(), scalar.begin(), scalar.end()), content.end());
    ASSERT_TRUE(provider.delete_key().ok());
    EXPECT_FALSE(fs::exists(f.key_file()));
    // The handle was opened before the deletion, yet it must stop signing once its file is gone.
    EXPECT_EQ(opened.key->sign(message).failure(), KeyError::key_not_found);
    // Deleting a key that is already absent counts as success, so deletion can be repeated.
    EXPECT_TRUE(provider.delete_key().ok());
  }
}

TEST(SoftwareKeys, ExportableOrUnusableKeysOpenAsNotFoundAndAreReplaced) {
  for (const auto& [property, value] : {std::pair{kPropertyExportPolicy, 1u}, std::pair{kPropertyKeyUsage, 1u}}) {
    SCOPED_TRACE(property);
    StorageFixture f;
    {
      // Goes below WindowsKeyProvider to the raw storage, where the property can be set between
      // creation and finalize. The block ends the handles before the key is opened by name.
      auto provider = *f.storage()->open_provider(kSoftwareProviderName);
      auto key = *provider->create_persisted_key("ECDSA_P256", kStorageKeyName, 0);
      ASSERT_TRUE(key->set_property(property, ncrypt_dword(value)).ok());
      ASSERT_TRUE(key->finalize(kNcryptSilentFlag).ok());
    }
    EXPECT_EQ(f.provider().open_key().failure(), KeyError::key_not_found);
    // The rejected file still occupies the name, so creation has to replace it and not fail on it.
    ASSERT_TRUE(f.provider().create_key().ok());
    EXPECT_TRUE(f.provider().open_key().ok());
  }
}

TEST(SoftwareKeys, MachineKeyFilesOpenToOthersAreNotFound) {
  NORVALE_REQUIRE_ROOT("needs root for machine keys");
  const std::string acl_for_1000 = [] {
    // version 2; user_obj rw, user 1000 r, group_obj none, mask r, other none.
    const std::uint8_t raw[] = {2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff, 2, 0, 4, 0, 0xe8, 3, 0, 0,
                                4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x10, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
                                0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    // The length is passed explicitly because the bytes contain zeros; a C-string constructor
    // would stop after the first byte.
    return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
  }();
  struct Case {
    std::string name;
    // An ASSERT inside these lambdas returns from the lambda only, so after a failed one the loop
    // body still goes on to its own checks.
    std::function<void(const std::string&)> spoil;
  };
  const Case cases[] = {
      {"group-readable by group 1000",
       [](const std::string& p) {
         ASSERT_EQ(::chown(p.c_str(), 0, 1000), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
       }},
      {"ACL entry for uid 1000",
       [&](const std::string& p) {
         ASSERT_EQ(::setxattr(p.c_str(), "system.posix_acl_access", acl_for_1000.data(), acl_for_1000.size(), 0), 0)
             << errno;
       }},
      {"owned by uid 1000", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 1000, 0), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageFixture f;
    f.machine = true;
    ASSERT_TRUE(f.provider().create_key().ok());
    c.spoil(f.key_file());
    // The content is untouched and would still unseal; only the access rights make the key count
    // as missing.
    EXPECT_EQ(f.provider().open_key().failure(), KeyError::key_not_found);
    ASSERT_TRUE(f.provider().create_key().ok());
    // Opening succeeds only if the replacement file did not take over the spoiled owner, group or
    // ACL.
    EXPECT_TRUE(f.provider().open_key().ok());
  }
}

TEST(SoftwareKeys, AlteredFilesAreNotFound) {
  StorageFixture f;
  ASSERT_TRUE(f.provider().create_key().ok());
  const Bytes original = file_bytes(f.key_file());
  std::vector<std::pair<std::string, Bytes>> variants{{"empty", {}},
                                                      {"magic only", Bytes(original.begin(), original.begin() + 4)},
                                                      {"one byte short", Bytes(original.begin(), original.end() - 1)},
                                                      {"one byte more", original}};
  // Must run before the loop below appends more variants, while back() is still "one byte more".
  variants.back().second.push_back(0);
  // Offset 0 lies in the four-byte magic, 4 is the first sealed byte, and the others reach into
  // the sealed part up to its last byte.
  for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{20}, original.size() / 2,
                         original.size() - 1}) {
    Bytes b = original;
    // XOR with a non-zero mask changes the byte whatever its value: 'M' (0x4d) becomes 0x0d.
    b[at] ^= 0x40;
    variants.emplace_back("byte " + std::to_string(at) + " flipped", std::move(b));
  }
  for (const auto& [name, bytes] : variants) {
    SCOPED_TRACE(name);
    write_file(f.key_file(), bytes);
    EXPECT_EQ(f.provider().open_key().failure(), KeyError::key_not_found);
  }
  // Another key's file under this name.
  write_file(f.key_file(), original);
  // The restored bytes open again, so the failures above came from the alterations and not from
  // rewriting the file.
  ASSERT_TRUE(f.provider().open_key().ok());
  // Frees the original name: copy_file below throws when its target exists.
  fs::rename(f.key_file(), f.folder + "/other");
  {
    auto provider = *f.storage()->open_provider(kSoftwareProviderName);
    auto key = *provider->create_persisted_key("ECDSA_P256", "other", 0);
    ASSERT_TRUE(key->finalize(0).ok());
  }
  fs::copy_file(f.folder + "/other", f.key_file());
  // The copied file is whole, but it was sealed with "other" as its key name, so it does not open
  // under this one.
  EXPECT_EQ(f.provider().open_key().failure(), KeyError::key_not_found);
}

TEST(SoftwareKeys, ChildKilledMidCreateLeavesNoKeyOrAWholeOne) {
  StorageFixture f;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    const WindowsKeyProvider provider = f.provider();
    bool told = false;
    for (;;) {
      // The child never leaves this loop normally. It ends by _exit or by the signal, so it never
      // runs the fixture's destructor, which would delete the parent's directory.
      if (!provider.create_key().ok()) ::_exit(3);
      // Told once, after the first key is complete; from then on each round replaces an existing
      // key, and the kill can land at any step of it.
      if (!told) {
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
        told = true;
      }
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the first key exists. Since the parent has closed its own write end, a child that
  // exits early gives a read of 0 and fails here instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // The child must be gone before the folder is examined, or it could still be writing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  Checked<OpenedInstallationKey, KeyError> after = f.provider().open_key();
  // Both outcomes are allowed, but a key that opens must also sign, and a failure must be
  // key_not_found, not key_failure.
  if (after.ok()) {
    const Bytes message{'x'};
    EXPECT_TRUE(builtin_host_crypto()->es256_verify(*after->key->public_key(), message, *after->key->sign(message)));
  } else {
    EXPECT_EQ(after.failure(), KeyError::key_not_found);
  }
}

TEST(SoftwareKeys, RefusedFoldersAndNames) {
  StorageFixture f;
  fs::create_directories(f.root.at("real"));
  fs::permissions(f.root.at("real"), fs::perms(0700));
  fs::create_directory_symlink(f.root.at("real"), f.folder);
  // key_failure and not key_not_found: a refused folder must not pass for an empty one.
  EXPECT_EQ(f.provider().open_key().failure(), KeyError::key_failure);
  // Removes the link itself and leaves its target, so a real directory can take the name.
  fs::remove(f.folder);
  fs::create_directory(f.folder);
  fs::permissions(f.folder, fs::perms(0755));
  EXPECT_EQ(f.provider().open_key().failure(), KeyError::key_failure);
  if (::geteuid() == 0) {
    // Restores the accepted mode first, so that the owner is the only thing left to refuse.
    fs::permissions(f.folder, fs::perms(0700));
    ASSERT_EQ(::chown(f.folder.c_str(), 1000, 1000), 0);
    EXPECT_EQ(f.provider().open_key().failure(), KeyError::key_failure);
  }
  // The name becomes a file name in the key folder, so a separator or a leading dot is refused;
  // ".." already falls to the leading-dot rule.
  for (std::string_view bad : {"", ".hidden", "a/b", "a b", "..", "a\\b"}) {
    EXPECT_FALSE(SoftwareKeyStorage::key_name_valid(bad)) << bad;
  }
  EXPECT_TRUE(SoftwareKeyStorage::key_name_valid(kStorageKeyName + ".attestation"));
  EXPECT_TRUE(SoftwareKeyStorage::key_name_valid("A-z_0.9"));
}

}  // namespace
}  // namespace mivo::windows
