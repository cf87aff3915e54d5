/*
 * Exercises the registry on throwaway folders with a boot identifier the tests can change. The
 * fixture opens one registry per test; a second one over the same folders plays another process,
 * since the two share nothing but the files. Reboot changes the identifier, which open registries
 * pick up on their next call. An Error converts to true when it holds a failure, so ASSERT_FALSE
 * around a call means that the call succeeded. Value encoding and the resolver cache are tested
 * without the fixture.
 */
#include "platform/registry/registry.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/registry/resolver_cache.h"

namespace norvale::platform::registry {
namespace {

std::optional<std::uint32_t> CodeOf(const Error& err) { return err.PlatformCode(); }

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal. The
    // folders it makes have mode 0700, which the registry's privacy check demands.
    char p[] = "/tmp/registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(p), nullptr);
    persistent_ = p;
    char v[] = "/dev/shm/registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(v), nullptr);
    volatile_ = v;
    reg_ = OpenRegistry();
  }
  void TearDown() override {
    // The folders can go while reg_ still exists, because a registry keeps no file open between
    // calls.
    std::filesystem::remove_all(persistent_);
    std::filesystem::remove_all(volatile_);
  }

  std::unique_ptr<Registry> OpenRegistry() {
    // The source reads boot_ through the fixture at each call, so these registries must not
    // outlive it.
    auto r = Registry::Open({.persistent_dir = persistent_, .volatile_dir = volatile_, .boot_id = [this]() -> Result<std::string> {
                               std::lock_guard lock(mu_);
                               return boot_;
                             }});
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(*r) : nullptr;
  }
  void Reboot(std::string id) {
    // Registry calls on other threads may read boot_ at the same moment.
    std::lock_guard lock(mu_);
    boot_ = std::move(id);
  }

  std::string persistent_, volatile_;
  std::mutex mu_;
  std::string boot_ = "boot-a";
  std::unique_ptr<Registry> reg_;
};

TEST(RegistryValues, WindowsBytes) {
  // The lengths are explicit because a literal with zero bytes would otherwise end at the first
  // one.
  EXPECT_EQ(DwordBytes(0x01020304), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(StringBytes("Ab"), std::string("A\0b\0\0\0", 6));
  EXPECT_EQ(StringBytes(""), std::string("\0\0", 2));
  EXPECT_EQ(MultiStringBytes({"."}), std::string(".\0\0\0\0\0", 6));
  EXPECT_EQ(MultiStringBytes({"a", "b"}), std::string("a\0\0\0b\0\0\0\0\0", 10));
  // é (U+00E9), € (U+20AC), U+1F600 as a surrogate pair, a stray byte as U+FFFD.
  EXPECT_EQ(StringBytes("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF"),
            std::string("\xE9\x00\xAC\x20\x3D\xD8\x00\xDE\xFD\xFF\x00\x00", 12));
}

TEST_F(RegistryTest, ValuesKeepTypesAndBytesAndNamesFoldCase) {
  auto key = reg_->CreateKey("SOFTWARE\\Norvale\\Test", kOptionNonVolatile, kKeyAllAccess);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_FALSE(key->is_volatile());
  ASSERT_FALSE(key->SetDword("Version", 2));
  ASSERT_FALSE(key->SetString("DisplayName", "Norvale"));
  ASSERT_FALSE(key->SetMultiString("Name", {"."}));
  // The second write replaces the first, so the query below finds 3 and not 2.
  ASSERT_FALSE(key->SetDword("VERSION", 3));  // the same value, whatever its case

  auto reopened = OpenRegistry();  // a later process sees the persistent hive
  auto read = reopened->OpenKey("software\\NORVALE\\test", kKeyRead);
  ASSERT_TRUE(read.ok()) << read.error().text();
  auto version = read->QueryValue("version");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, (Value{.type = kRegDword, .data = DwordBytes(3)}));
  auto name = read->QueryValue("Name");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, (Value{.type = kRegMultiSz, .data = std::string(".\0\0\0\0\0", 6)}));
  EXPECT_EQ(CodeOf(read->QueryValue("Missing").error()), kErrorFileNotFound);
}

TEST_F(RegistryTest, AccessRightsOfAHandle) {
  // Creating a key needs no particular right; the mask limits only what the returned handle may
  // do. SYSTEM is missing too and becomes volatile along with Rule.
  auto set_only = reg_->CreateKey("SYSTEM\\Rule", kOptionVolatile, kKeySetValue);
  ASSERT_TRUE(set_only.ok());
  ASSERT_FALSE(set_only->SetDword("Version", 2));
  EXPECT_EQ(CodeOf(set_only->QueryValue("Version").error()), kErrorAccessDenied);
  auto read_only = reg_->OpenKey("SYSTEM\\Rule", kKeyQueryValue);
  ASSERT_TRUE(read_only.ok());
  EXPECT_EQ(CodeOf(read_only->SetDword("Version", 3)), kErrorAccessDenied);
  EXPECT_TRUE(read_only->QueryValue("Version").ok());
}

TEST_F(RegistryTest, KeyTreeRules) {
  struct Case {
    std::string name;
    std::function<Error(Registry&)> call;
    std::optional<std::uint32_t> want;
  };
  // A is made persistent here, so the next call adds only A\Volatile to the volatile hive, giving
  // the cases a parent of each kind.
  ASSERT_TRUE(reg_->CreateKey("A\\Stable\\Leaf", kOptionNonVolatile, kKeyAllAccess).ok());
  ASSERT_TRUE(reg_->CreateKey("A\\Volatile", kOptionVolatile, kKeyAllAccess).ok());
  std::vector<Case> cases = {
      {.name = "delete absent", .call = [](Registry& r) { return r.DeleteKey("A\\Nothing"); }, .want = kErrorFileNotFound},
      {.name = "open absent", .call = [](Registry& r) { return r.OpenKey("A\\Nothing", kKeyRead).error(); },
       .want = kErrorFileNotFound},
      {.name = "delete with subkeys", .call = [](Registry& r) { return r.DeleteKey("a\\stable"); },
       .want = kErrorAccessDenied},
      {.name = "stable below volatile",
       .call = [](Registry& r) { return r.CreateKey("A\\Volatile\\Child", kOptionNonVolatile, kKeyAllAccess).error(); },
       .want = kErrorChildMustBeVolatile},
      {.name = "volatile below volatile",
       .call = [](Registry& r) { return r.CreateKey("A\\Volatile\\Child", kOptionVolatile, kKeyAllAccess).error(); },
       .want = std::nullopt},
      {.name = "empty component", .call = [](Registry& r) { return r.CreateKey("A\\\\B", 0, kKeyAllAccess).error(); },
       .want = kErrorInvalidParameter},
      {.name = "delete leaf", .call = [](Registry& r) { return r.DeleteKey("A\\STABLE\\leaf"); }, .want = std::nullopt},
      {.name = "then its parent", .call = [](Registry& r) { return r.DeleteKey("A\\Stable"); }, .want = std::nullopt},
  };
  // The cases share one registry and run in order: A\Stable can be deleted at the end only because
  // the case before removed its leaf.
  for (const auto& c : cases) {
    Error err = c.call(*reg_);
    if (c.want) {
      EXPECT_EQ(CodeOf(err), c.want) << c.name << ": " << err.text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    }
  }
}

TEST_F(RegistryTest, AHandleOfADeletedKeyFails) {
  auto key = reg_->CreateKey("A\\Gone", kOptionVolatile, kKeyAllAccess);
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(reg_->DeleteKey("A\\Gone"));
  // The handle itself is unchanged; the failure comes from looking up its path again.
  EXPECT_EQ(CodeOf(key->SetDword("Version", 2)), kErrorKeyDeleted);
}

TEST_F(RegistryTest, VolatileKeysGoWithTheBoot) {
  ASSERT_TRUE(reg_->CreateKey("SOFTWARE\\Stable", kOptionNonVolatile, kKeyAllAccess).ok());
  auto key = reg_->CreateKey("SYSTEM\\Volatile", kOptionVolatile, kKeyAllAccess);
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(key->SetDword("Version", 2));
  struct stat st {};
  ASSERT_EQ(::stat((volatile_ + "/HKLM-volatile.json").c_str(), &st), 0) << "volatile keys live on the tmpfs";

  Reboot("boot-b");
  auto later = OpenRegistry();
  // This first call after the change is what removes the old file. Opening the registry does not
  // load the hives, so the stat below depends on it.
  EXPECT_EQ(CodeOf(later->OpenKey("SYSTEM\\Volatile", kKeyRead).error()), kErrorFileNotFound);
  EXPECT_TRUE(later->OpenKey("SOFTWARE\\Stable", kKeyRead).ok());
  EXPECT_NE(::stat((volatile_ + "/HKLM-volatile.json").c_str(), &st), 0) << "the old boot's hive is discarded";
  // A handle from before the reboot finds its key gone too.
  EXPECT_EQ(CodeOf(key->SetDword("Version", 3)), kErrorKeyDeleted);
}

TEST_F(RegistryTest, AFailedCallChangesNothing) {
  auto key = reg_->CreateKey("A\\Key", kOptionVolatile, kKeyAllAccess);
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(key->SetDword("Kept", 1));
  // Matching both the operation and the value name leaves other calls working, so the write of
  // Other must succeed between the refused one and the final check.
  reg_->SetFaultForTest([](std::string_view op, std::string_view, std::string_view value) {
    return op == "SetValue" && value == "Kept" ? Error::Platform(kErrorAccessDenied, "denied") : Error();
  });
  EXPECT_EQ(CodeOf(key->SetDword("Kept", 2)), kErrorAccessDenied);
  EXPECT_FALSE(key->SetDword("Other", 2));
  reg_->SetFaultForTest(nullptr);
  // Still 1: the refused write of 2 was not carried along when Other was saved to the same hive.
  EXPECT_EQ(key->QueryValue("Kept")->data, DwordBytes(1));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  auto key = reg_->CreateKey("A\\Shared", kOptionVolatile, kKeyAllAccess);
  ASSERT_TRUE(key.ok());
  auto other = OpenRegistry();  // as a second process would
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads use the second registry, so the writers compete both within one object and
      // between two.
      Registry& r = t % 2 ? *other : *reg_;
      auto k = r.OpenKey("A\\Shared", kKeySetValue);
      // Thread 3 writes v30 to v39, and the four threads together v0 to v39 with no name used
      // twice. A save based on an outdated view would drop a name, which the loop after the join
      // would notice.
      for (int i = 0; i < 10; ++i) EXPECT_FALSE(k->SetDword("v" + std::to_string(t * 10 + i), 1));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(key->QueryValue("v" + std::to_string(i)).ok()) << i;
}

TEST(ResolverCache, RecordsAndFails) {
  // The counter belongs to the process, so the test compares with its starting value.
  auto before = FlushResolverCacheCalls();
  EXPECT_FALSE(FlushResolverCache());
  SetFlushResolverCacheFaultForTest(Error::New("flush failed"));
  EXPECT_EQ(FlushResolverCache().text(), "flush failed");
  SetFlushResolverCacheFaultForTest({});
  // Two more, because the flush that failed is counted as well.
  EXPECT_EQ(FlushResolverCacheCalls(), before + 2);
}

}  // namespace
}  // namespace norvale::platform::registry
