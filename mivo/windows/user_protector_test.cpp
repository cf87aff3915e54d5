/*
 * Exercises the protector through real key files in temporary folders: round trips, altered blobs,
 * spoiled key files, a lost key, racing creators and a second user. The tests lean on the split
 * between the two errors, expecting secret_unreadable when the blob does not match the key and
 * secret_failure when the key itself is refused. Key folders are not created beforehand, so the
 * first call on each one also covers creation. The cases that change owner or user need root.
 */
#include "mivo/windows/user_protector.h"
#include "testing/runner/prerequisite.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace mivo::windows {
namespace {

namespace fs = std::filesystem;

// A private folder per test, removed with everything in it at the end of the scope.
struct ProtectorRoot {
  std::string path;
  ProtectorRoot() {
    std::string pattern = (fs::temp_directory_path() / "mivo-prot-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ProtectorRoot() { fs::remove_all(path); }
  std::string at(const std::string& relative) const { return path + "/" + relative; }
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(UserProtector, RoundTripsUnderItsName) {
  ProtectorRoot root;
  const UserSecretProtector protector(root.at("keys"));
  EXPECT_EQ(protector.name(), "dpapi_user");
  // Empty data and empty entropy each take a branch that skips a cipher call, so all four
  // combinations are run.
  for (const std::string data : {"", "privacy code ABCDEFGHJK"}) {
    for (const std::string entropy : {"", "mivo.installation.0123"}) {
      SCOPED_TRACE(data + "|" + entropy);
      Checked<Bytes, SecretError> blob = protector.protect(bytes_of(data), bytes_of(entropy));
      ASSERT_TRUE(blob.ok());
      // The 23-character text gives 1 + 12 + 23 + 16 = 52 bytes; empty data gives 29.
      EXPECT_EQ(blob->size(), 1 + 12 + data.size() + 16);
      // Searching for an empty string matches at the start, so the plaintext check makes sense
      // only for non-empty data.
      if (!data.empty()) {
        EXPECT_EQ(std::search(blob->begin(), blob->end(), data.begin(), data.end()), blob->end());
      }
      // A second protector on the same folder shows that the key comes from the file and not from
      // the first object.
      Checked<Bytes, SecretError> back = UserSecretProtector(root.at("keys")).unprotect(*blob, bytes_of(entropy));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, bytes_of(data));
    }
  }
  struct stat folder {}, key {};
  ASSERT_EQ(::lstat(root.at("keys").c_str(), &folder), 0);
  ASSERT_EQ(::lstat(root.at("keys/user.key").c_str(), &key), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well as the permissions.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_size, 32);
}

TEST(UserProtector, UnreadableBlobs) {
  ProtectorRoot root;
  const UserSecretProtector protector(root.at("keys"));
  const Bytes data = bytes_of("secret");
  const Bytes entropy = bytes_of("entropy");
  const Bytes blob = *protector.protect(data, entropy);
  const Bytes blob_no_entropy = *protector.protect(data, {});
  // Changes one bit in a copy, leaving the shared blob intact for the other cases.
  auto flipped = [&](std::size_t at) {
    Bytes b = blob;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    std::string name;
    Bytes blob;
    Bytes entropy;
  };
  // With 6 bytes of data the blob has 35 bytes: version at 0, nonce at 1 to 12, ciphertext at 13
  // to 18, tag at 19 to 34. The 28-byte case is one short of the minimum and stops at the length
  // check, while the one cut by a single byte passes it and fails on the tag.
  const Case cases[] = {
      {"version byte flipped", flipped(0), entropy},
      {"nonce bit flipped", flipped(5), entropy},
      {"ciphertext bit flipped", flipped(13), entropy},
      {"tag bit flipped", flipped(blob.size() - 1), entropy},
      {"other entropy", blob, bytes_of("entropY")},
      {"empty entropy for a non-empty one", blob, {}},
      {"non-empty entropy for an empty one", blob_no_entropy, entropy},
      {"truncated", Bytes(blob.begin(), blob.end() - 1), entropy},
      {"too short", Bytes(blob.begin(), blob.begin() + 28), entropy},
      {"empty", {}, entropy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Checked<Bytes, SecretError> got = protector.unprotect(c.blob, c.entropy);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.failure(), SecretError::secret_unreadable);
  }
}

TEST(UserProtector, RefusesKeyFilesItCannotTrust) {
  ProtectorRoot root;
  // spoil changes a working key folder in one way; needs_root marks a change that an ordinary user
  // may not make.
  struct Case {
    std::string name;
    std::function<void(const std::string& folder)> spoil;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"group- and world-readable key", [](const std::string& f) { fs::permissions(f + "/user.key", fs::perms(0644)); }},
      {"symlinked key",
       [](const std::string& f) {
         // The link leads to the untouched, valid key, so the link alone is the reason for
         // refusal.
         fs::rename(f + "/user.key", f + "/real.key");
         fs::create_symlink(f + "/real.key", f + "/user.key");
       }},
      {"foreign key", [](const std::string& f) { ASSERT_EQ(::chown((f + "/user.key").c_str(), 1000, 1000), 0); },
       true},
      {"open key folder", [](const std::string& f) { fs::permissions(f, fs::perms(0750)); }},
      {"unreadable key", [](const std::string& f) { fs::resize_file(f + "/user.key", 31); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // A fresh folder per case, so one spoiled key cannot affect the next.
    const std::string folder = root.at("k" + std::to_string(n++));
    const UserSecretProtector protector(folder);
    // This first call creates the key that spoil then damages.
    const Bytes blob = *protector.protect(bytes_of("x"), {});
    c.spoil(folder);
    Checked<Bytes, SecretError> read = protector.unprotect(blob, {});
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.failure(), SecretError::secret_failure);
    // Sealing must fail as well: a refused key may not be quietly replaced by a new one.
    Checked<Bytes, SecretError> sealed = protector.protect(bytes_of("x"), {});
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.failure(), SecretError::secret_failure);
  }
  EXPECT_EQ(UserSecretProtector(std::nullopt).protect(bytes_of("x"), {}).failure(), SecretError::secret_failure);
}

TEST(UserProtector, LostKeyIsMadeAnewAndOldBlobsReadAsUnreadable) {
  ProtectorRoot root;
  const UserSecretProtector protector(root.at("keys"));
  const Bytes old_blob = *protector.protect(bytes_of("x"), {});
  fs::remove(root.at("keys/user.key"));
  // This read finds no key and creates one, so the failure comes from the tag and not from the
  // missing file.
  Checked<Bytes, SecretError> old_read = protector.unprotect(old_blob, {});
  ASSERT_FALSE(old_read.ok());
  EXPECT_EQ(old_read.failure(), SecretError::secret_unreadable);
  // Sealing and opening work again under the replacement key.
  const Bytes new_blob = *protector.protect(bytes_of("y"), {});
  EXPECT_EQ(*protector.unprotect(new_blob, {}), bytes_of("y"));
}

// All threads may find the key missing at once, yet each must seal under the key that was linked
// first.
TEST(UserProtector, RacingCreatorsEndWithOneKey) {
  ProtectorRoot root;
  constexpr int kThreads = 8;
  std::vector<Bytes> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Checked<Bytes, SecretError> blob = UserSecretProtector(root.at("keys")).protect(bytes_of("s"), {});
      // Each thread writes only its own slot, so no lock is needed. A failed call leaves its slot
      // empty, and the empty blob then fails to open below.
      if (blob.ok()) blobs[static_cast<std::size_t>(i)] = *blob;
    });
  }
  for (std::thread& t : threads) t.join();
  const UserSecretProtector reader(root.at("keys"));
  for (const Bytes& blob : blobs) {
    Checked<Bytes, SecretError> back = reader.unprotect(blob, {});
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes_of("s"));
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(root.at("keys"))) files.push_back(entry.path().filename());
  // The losers' temporary files must be gone too, leaving the key alone in the folder.
  EXPECT_EQ(files, std::vector<std::string>{"user.key"});
}

TEST(UserProtector, AnotherUsersBlobIsUnreadable) {
  NORVALE_REQUIRE_ROOT("needs root to run a child as another user");
  ProtectorRoot root;
  // mkdtemp makes the folder 0700; the execute bits let the other user pass through to its home
  // without listing the folder.
  ASSERT_EQ(::chmod(root.path.c_str(), 0711), 0);
  const std::string nobody_home = root.at("nobody");
  fs::create_directory(nobody_home);
  ASSERT_EQ(::chown(nobody_home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(nobody_home.c_str(), 0700), 0);
  // The blob travels from the child to the parent through this pipe.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Groups go first, because once the user ID is given up the process may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    // The child now runs as user 65534, so it creates and owns the key folder. The numbers 2, 3
    // and 4 passed to _exit tell which step failed; _exit also skips destructors, so the child
    // does not delete the folder the parent still uses.
    Checked<Bytes, SecretError> blob = UserSecretProtector(nobody_home + "/keys").protect(bytes_of("theirs"), {});
    if (!blob.ok()) ::_exit(3);
    const ssize_t n = ::write(pipe_fds[1], blob->data(), blob->size());
    ::_exit(n == static_cast<ssize_t>(blob->size()) ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  // The blob is 1 + 12 + 6 + 16 = 35 bytes, well within this buffer and small enough for a pipe to
  // pass in one piece.
  Bytes blob(256);
  // The parent has closed its own write end, so a child that dies early gives a read of 0 instead
  // of a hang.
  const ssize_t got = ::read(pipe_fds[0], blob.data(), blob.size());
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GT(got, 0);
  blob.resize(static_cast<std::size_t>(got));
  // Root gets a new key in a folder of its own, and the other user's blob fails under it.
  Checked<Bytes, SecretError> mine = UserSecretProtector(root.at("root-keys")).unprotect(blob, {});
  ASSERT_FALSE(mine.ok());
  EXPECT_EQ(mine.failure(), SecretError::secret_unreadable);
  // Nor can root use the other user's key: it is not root's.
  Checked<Bytes, SecretError> foreign = UserSecretProtector(nobody_home + "/keys").unprotect(blob, {});
  ASSERT_FALSE(foreign.ok());
  // The folder's owner is not the effective user, so it is refused before the key is read, even
  // though root could open it.
  EXPECT_EQ(foreign.failure(), SecretError::secret_failure);
}

}  // namespace
}  // namespace mivo::windows
