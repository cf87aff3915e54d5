/*
 * Exercises the protector against real key files in a temporary folder: round trips, damaged and
 * foreign blobs, key files it must refuse, and a race to make the first key. Each test gets its
 * own folder, and the key comes into being through the first Protect call. Failures are checked
 * for their kind too, since none may look like "file does not exist" and a bad blob must carry
 * code 13.
 */
#include "platform/dpapi/machine_protector.h"
#include "testing/runner/prerequisite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

namespace fs = std::filesystem;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class MachineProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVALE_REQUIRE_ROOT("the machine key must be owned by root");
    char tmpl[] = "/tmp/norvale-dpapi-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    key_dir_ = root_ + "/dpapi";
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and root_ is then still empty.
    if (!root_.empty()) fs::remove_all(root_);
  }
  std::string KeyBytes() const {
    std::ifstream in(key_dir_ + "/machine.key", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string root_;
  std::string key_dir_;
};

TEST_F(MachineProtectorTest, RoundTripWithAFreshNonceEachTime) {
  MachineProtector p(key_dir_);
  auto a = p.Protect(B("{\"id\":\"device\"}"));
  auto b = p.Protect(B("{\"id\":\"device\"}"));
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok());
  // The same text sealed twice must differ, because each blob carries its own random nonce.
  EXPECT_NE(*a, *b);
  auto plain = p.Unprotect(*a);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, B("{\"id\":\"device\"}"));

  // The key file is private, and a second protector of the machine uses it.
  struct stat st{};
  ASSERT_EQ(::lstat(p.key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(MachineProtector(key_dir_).Unprotect(*b).value_or({}), B("{\"id\":\"device\"}"));

  // Empty data still yields a blob of header, nonce and tag, and must come back as empty rather
  // than as an error.
  auto empty = p.Protect({});
  ASSERT_TRUE(empty.ok());
  auto back = p.Unprotect(*empty);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());
}

TEST_F(MachineProtectorTest, DamagedBlobsAreRefused) {
  MachineProtector p(key_dir_);
  auto blob = p.Protect(B("credentials"));
  ASSERT_TRUE(blob.ok());
  struct Case {
    std::string name;
    Bytes blob;
  };
  std::vector<Case> cases;
  // The 45-byte blob is hit in each section: 0 and 5 in the header, 6 at the start of the nonce,
  // 20 in the ciphertext (bytes 18 to 28), and 44 at the end of the tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{5}, std::size_t{6}, std::size_t{20}, blob->size() - 1}) {
    Bytes flipped = *blob;
    flipped[i] ^= 0x01;
    cases.push_back({.name = "bit flip at " + std::to_string(i), .blob = flipped});
  }
  // 44 bytes still pass the length check, so this case fails on the tag; the next two are too
  // short to get that far.
  cases.push_back({.name = "truncated", .blob = Bytes(blob->begin(), blob->end() - 1)});
  cases.push_back({.name = "header only", .blob = Bytes(blob->begin(), blob->begin() + 6)});
  cases.push_back({.name = "empty", .blob = {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = p.Unprotect(c.blob);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().PlatformCode(), 13u);
    EXPECT_FALSE(IsNotExist(got.error()));
  }
}

TEST_F(MachineProtectorTest, AnotherMachinesKeyCannotUnprotect) {
  auto blob = MachineProtector(key_dir_).Protect(B("credentials"));
  ASSERT_TRUE(blob.ok());
  // Called for its side effect only: Unprotect does not create a key, so the second folder needs a
  // Protect first.
  auto got = MachineProtector(root_ + "/other").Protect(B("x"));  // makes a second key
  ASSERT_TRUE(got.ok());
  auto foreign = MachineProtector(root_ + "/other").Unprotect(*blob);
  ASSERT_FALSE(foreign.ok());
  // The same code as for a damaged blob, since a failed tag does not tell a wrong key from changed
  // bytes.
  EXPECT_EQ(foreign.error().PlatformCode(), 13u);
}

TEST_F(MachineProtectorTest, UntrustedOrMissingKeyIsRefusedAndNeverReplaced) {
  MachineProtector p(key_dir_);
  auto blob = p.Protect(B("credentials"));
  ASSERT_TRUE(blob.ok());
  // Kept so that each case can put the same key back; a new one could not open the blob.
  const std::string key = KeyBytes();
  const std::string key_path = p.key_path();

  struct Case {
    std::string name;
    std::function<void()> tamper;
  } cases[] = {
      {.name = "readable by others", .tamper = [&] { fs::permissions(key_path, fs::perms(0644)); }},
      {.name = "owned by another user", .tamper = [&] { ASSERT_EQ(::chown(key_path.c_str(), 1000, 0), 0); }},
      {.name = "a symbolic link to a good key",
       .tamper =
           [&] {
             fs::rename(key_path, root_ + "/moved.key");
             fs::create_symlink(root_ + "/moved.key", key_path);
           }},
      {.name = "truncated", .tamper = [&] { fs::resize_file(key_path, 16); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.tamper();
    auto read = p.Unprotect(*blob);
    ASSERT_FALSE(read.ok());
    EXPECT_FALSE(IsNotExist(read.error()));
    // Protect must fail as well: an unacceptable key file is not a missing one, so it must not
    // lead to a new key.
    EXPECT_FALSE(p.Protect(B("new")).ok());
    // Put the original key back, as a private root-owned file.
    fs::remove(key_path);
    // Exists only after the symbolic link case; removing an absent file is not an error.
    fs::remove(root_ + "/moved.key");
    std::ofstream(key_path, std::ios::binary) << key;
    // The stream creates the file with the umask's mode, which is usually wider than the required
    // 0600.
    fs::permissions(key_path, fs::perms(0600));
    // Shows that the restored key works, so the next case starts from a good state and fails only
    // through its own change.
    ASSERT_EQ(p.Unprotect(*blob).value_or({}), B("credentials"));
  }

  // A lost key is a failure of its own, never "file does not exist".
  fs::remove(key_path);
  // Here the folder is still present and only the key file is gone; below, the folder goes too,
  // which fails earlier, in OpenKeyDir.
  auto lost = p.Unprotect(*blob);
  ASSERT_FALSE(lost.ok());
  EXPECT_FALSE(IsNotExist(lost.error()));
  fs::remove_all(key_dir_);
  lost = p.Unprotect(*blob);
  ASSERT_FALSE(lost.ok());
  EXPECT_FALSE(IsNotExist(lost.error()));
  EXPECT_FALSE(fs::exists(key_dir_));  // unprotecting never makes a key
}

TEST_F(MachineProtectorTest, ConcurrentFirstUseMakesOneKey) {
  constexpr int kThreads = 8;
  // The placeholder error makes a slot that no thread filled show up as a failure below.
  std::vector<Result<Bytes>> blobs(kThreads, Result<Bytes>(Error::New("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread builds its own protector and writes only its own slot, so the only coordination
    // is the lock file.
    threads.emplace_back([&, i] { blobs[i] = MachineProtector(key_dir_).Protect(B("same")); });
  }
  for (auto& t : threads) t.join();
  MachineProtector p(key_dir_);
  for (const auto& b : blobs) {
    ASSERT_TRUE(b.ok()) << b.error().text();
    // Had two threads sealed under different keys, at least one blob would fail to open here.
    EXPECT_EQ(p.Unprotect(*b).value_or({}), B("same"));
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(key_dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // No "machine.key.new-" file may remain; the lock file stays on purpose, as nothing deletes it.
  EXPECT_EQ(names, (std::vector<std::string>{"machine.key", "machine.key.lock"}));
}

}  // namespace
}  // namespace norvale::platform
