/*
 * Exercises the boot counter against a scratch folder and a kernel identifier that the tests set
 * themselves, so a reboot is just a string assignment. The fixture's source reads that string
 * under a mutex because reader threads call it at the same time. The cases check counting,
 * agreement between concurrent readers, refusal of damaged state files, and the form of the real
 * kernel identifier.
 */
#include "platform/boot/boot_counter.h"
#include "testing/runner/prerequisite.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

namespace fs = std::filesystem;

class BootCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVALE_REQUIRE_ROOT("the boot counter must be owned by root");
    // mkdtemp rewrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/norvale-boot-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The folder is named here but not created, so the first Open in a test has to make it.
    dir_ = root_ + "/boot";
  }
  void TearDown() override {
    // root_ is still empty when SetUp ended before the folder was made.
    if (!root_.empty()) fs::remove_all(root_);
  }
  // A kernel whose boot identifier the test sets.
  KernelBootIdSource Kernel() {
    // The source captures the fixture by pointer, so a counter holding it must not be used after
    // the test ends.
    return [this]() -> Result<std::string> {
      std::lock_guard lock(mu_);
      return boot_id_;
    };
  }
  void Reboot(std::string id) {
    std::lock_guard lock(mu_);
    boot_id_ = std::move(id);
  }

  std::string root_;
  std::string dir_;
  std::mutex mu_;
  std::string boot_id_ = "4f1c2a9e-0000-4000-8000-000000000001";
};

TEST_F(BootCounterTest, AdvancesOncePerBoot) {
  auto counter = BootCounter::Open(dir_, Kernel());
  ASSERT_TRUE(counter.ok()) << counter.error().text();
  EXPECT_EQ(counter->Value().value_or(0), 1u);
  EXPECT_EQ(counter->Value().value_or(0), 1u);
  Reboot("4f1c2a9e-0000-4000-8000-000000000002");
  EXPECT_EQ(counter->Value().value_or(0), 2u);
  // A second object on the same folder sees 2 as well, because the count lives on disk and not in
  // the counter.
  EXPECT_EQ(BootCounter::Open(dir_, Kernel())->Value().value_or(0), 2u);
  Reboot("4f1c2a9e-0000-4000-8000-000000000001");  // a new boot, whatever its id
  EXPECT_EQ(counter->Value().value_or(0), 3u);
}

TEST_F(BootCounterTest, ConcurrentReadersAfterABootGetOneValue) {
  ASSERT_EQ(BootCounter::Open(dir_, Kernel())->Value().value_or(0), 1u);
  Reboot("second-boot");
  constexpr int kReaders = 8;
  std::vector<std::uint64_t> got(kReaders, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    // Each thread writes its own element, so the vector needs no lock; a failed reader leaves 0,
    // which the check for 2 rejects.
    threads.emplace_back([&, i] {
      auto c = BootCounter::Open(dir_, Kernel());
      if (c.ok()) got[i] = c->Value().value_or(0);
    });
  }
  for (auto& t : threads) t.join();
  for (auto v : got) EXPECT_EQ(v, 2u);
}

// Writes `text` to `path` with exactly `mode`.
void Put(const std::string& path, std::string_view text, fs::perms mode = fs::perms(0600)) {
  // The temporary stream is flushed and closed at the end of this statement, before the mode is
  // set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

TEST_F(BootCounterTest, DamagedOrUntrustedStateIsAnError) {
  ASSERT_TRUE(BootCounter::Open(dir_, Kernel())->Value().ok());
  const std::string file = dir_ + "/boot-counter";
  struct Case {
    std::string name;
    std::function<void()> damage;
  } cases[] = {
      {.name = "garbage", .damage = [&] { Put(file, "seven\n"); }},
      {.name = "zero", .damage = [&] { Put(file, "0 abc\n"); }},
      {.name = "trailing bytes", .damage = [&] { Put(file, "3 abc\nxyz"); }},
      {.name = "too large", .damage = [&] { Put(file, std::string(300, '1') + " a\n"); }},
      {.name = "writable by others", .damage = [&] { Put(file, "3 abc\n", fs::perms(0666)); }},
      {.name = "a symbolic link",
       .damage =
           [&] {
             Put(root_ + "/elsewhere", "9 abc\n");
             fs::create_symlink(root_ + "/elsewhere", file);
           }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, since create_symlink fails when the name is taken.
    fs::remove(file);
    c.damage();
    auto got = BootCounter::Open(dir_, Kernel())->Value();
    EXPECT_FALSE(got.ok());
  }

  // A sound file is taken as it stands.
  fs::remove(file);
  // The recorded identifier matches the current one, so 41 is returned and not advanced to 42.
  Put(file, "41 " + boot_id_ + "\n");
  EXPECT_EQ(BootCounter::Open(dir_, Kernel())->Value().value_or(0), 41u);

  // Open succeeds with this source; the error comes out of Value with its text unchanged.
  auto failing = BootCounter::Open(dir_, [] { return Result<std::string>(Error::New("no kernel")); });
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ(failing->Value().error().text(), "no kernel");
}

TEST(KernelBootIdTest, ReadsThisBoot) {
  auto id = KernelBootId();
  ASSERT_TRUE(id.ok()) << id.error().text();
  // 32 hexadecimal digits and 4 hyphens make 36, so a trailing newline would fail here.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(KernelBootId().value_or(""), *id);
}

}  // namespace
}  // namespace norvale::platform
