/*
 * Runs the store against a throwaway platform root and checks its answers against the raw bytes
 * and file names found on disk. The fixture points the environment at that root before it makes
 * the store, and undoes the process-wide settings afterwards. Failures come from two sides: a hook
 * that fails a chosen step of the atomic write, and tests that damage, swap or remove files behind
 * the store's back.
 */
#include "internal/service/store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "base/log.h"
#include "internal/service/store/leftovers.h"
#include "platform/fs/atomic_file.h"
#include "testing/runner/prerequisite.h"

namespace norvale::store {
namespace {

namespace fs = std::filesystem;

// Each test gets a platform root of its own: the data directory, the machine
// key and the boot counter all live under it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVALE_REQUIRE_ROOT("the service's files must be owned by root");
    // Files the tests create directly also come out closed to others: a stream's usual 0666
    // becomes 0600 under this mask.
    old_umask_ = ::umask(077);
    // mkdtemp writes the final name over the X characters, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/norvale-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Must come before NewStore, which is expected to place the data directory under this root.
    ASSERT_EQ(::setenv("NORVALE_PLATFORM_ROOT", root_.c_str(), 1), 0);
    auto store = NewStore();
    ASSERT_TRUE(store.ok()) << store.error().text();
    store_.emplace(*store);
    dir_ = store_->Directory();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early; an empty root means there is no
    // directory to remove.
    if (root_.empty()) return;
    // A test that leaves at a failed ASSERT skips its own reset, so the hook is cleared here as
    // well before the next test.
    platform::SetAtomicFaultHookForTest(nullptr);
    ::unsetenv("NORVALE_PLATFORM_ROOT");
    ::umask(old_umask_);
    fs::remove_all(root_);
  }
  // A file that cannot be opened reads as an empty string, so this does not tell a missing file
  // from an empty one; Entries or fs::exists does.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sorted because directory iteration has no set order. Dot files are included, so a temporary
  // file left by a write shows up in the comparison.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
  std::string dir_;
  std::optional<Store> store_;
  mode_t old_umask_ = 0;
};

TEST_F(StoreTest, MissingStateLoadsDefaultsAndSaveWritesCompactJson) {
  EXPECT_EQ(dir_, root_ + "/ProgramData/Norvale");
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->settings.auto_connect);
  EXPECT_EQ(loaded->intent.mode, "fastest");

  Persistent p;
  p.setup_complete = true;
  p.config["a"] = true;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success and
  // EXPECT_TRUE elsewhere demands a failure.
  ASSERT_FALSE(store_->Save(p));
  EXPECT_EQ(Read("state.json"),
            R"({"autoConnect":true,"killSwitch":false,"appBypass":true,"setupComplete":true,)"
            R"("desiredConnected":false,"intent":{"mode":"fastest"},"config":{"a":true}})");
  auto again = store_->Load();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->setup_complete);
  EXPECT_EQ(again->config.at("a"), json::Value(true));
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});
}

TEST_F(StoreTest, FailedOrInterruptedWriteKeepsTheOldState) {
  Persistent old_state;
  old_state.setup_complete = true;
  ASSERT_FALSE(store_->Save(old_state));
  const std::string before = Read("state.json");

  Persistent next = old_state;
  // The new state must differ from the old one, or the byte comparison below could not tell
  // whether the file had been replaced.
  next.desired_connected = true;
  for (auto step : {platform::AtomicStep::kWrite, platform::AtomicStep::kSync, platform::AtomicStep::kRename}) {
    // Only the chosen step fails; the empty Error lets the others go ahead, so each pass stops the
    // write at a different point.
    platform::SetAtomicFaultHookForTest([step](platform::AtomicStep at) {
      return at == step ? Error::Sys(EIO, "injected") : Error();
    });
    EXPECT_TRUE(store_->Save(next));
    EXPECT_EQ(Read("state.json"), before);
    EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});
  }
  platform::SetAtomicFaultHookForTest(nullptr);

  // A crash between create and rename leaves a temporary file: the state is
  // still the old one and the next start removes the leftover.
  std::ofstream(dir_ + "/.state-0123456789abcdef") << R"({"desiredConnected":tr)";
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->desired_connected);
  // The callback turns whatever message RemoveLeftovers reports into a test failure, so the
  // removal must also be silent.
  RemoveLeftovers(dir_, [](std::string_view m) { ADD_FAILURE() << m; });
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});
}

// Once the rename is done the write has taken effect: a folder that cannot be
// flushed afterwards is logged, and the write is not reported failed.
TEST_F(StoreTest, AFolderThatCannotBeFlushedAfterTheRenameIsLoggedNotFailed) {
  Persistent old_state;
  ASSERT_FALSE(store_->Save(old_state));
  std::vector<std::string> lines;
  std::mutex mu;
  SetLogOutput(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      },
      LogZone::kUtc);
  platform::SetAtomicFaultHookForTest([](platform::AtomicStep at) {
    return at == platform::AtomicStep::kSyncDir ? Error::Sys(EIO, "sync folder") : Error();
  });
  Persistent next = old_state;
  next.desired_connected = true;
  // The result is kept and checked only after the hook and the log output are reset. The log
  // callback refers to local variables, and an early return from an ASSERT would leave it
  // installed after they are gone.
  const Error err = store_->Save(next);
  platform::SetAtomicFaultHookForTest(nullptr);
  ResetLogOutput();
  EXPECT_FALSE(err) << err.text();
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->desired_connected);
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("write service data state.json: sync folder: "), std::string::npos) << lines[0];
}

TEST_F(StoreTest, DamagedStateFailsToLoadAndChangesNothing) {
  // The oversized case is kStateLimit + 1 spaces and then "{}". Leading spaces are legal JSON, so
  // its size is what is wrong with it, not its syntax.
  struct Case {
    std::string name;
    std::function<void()> damage;
  } cases[] = {
      {.name = "wrong type", .damage = [&] { std::ofstream(dir_ + "/state.json") << R"({"setupComplete":"yes"})"; }},
      {.name = "trailing garbage", .damage = [&] { std::ofstream(dir_ + "/state.json") << "{}}"; }},
      {.name = "over the bound",
       .damage = [&] { std::ofstream(dir_ + "/state.json") << std::string(kStateLimit + 1, ' ') << "{}"; }},
      {.name = "a symbolic link in its place",
       .damage =
           [&] {
             // The target is well-formed JSON, so the link itself is what this case puts to the
             // test.
             std::ofstream(dir_ + "/real.json") << "{}";
             fs::create_symlink(dir_ + "/real.json", dir_ + "/state.json");
           }},
      {.name = "a directory in its place", .damage = [&] { fs::create_directory(dir_ + "/state.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory. The fixture's store stays usable because it holds
    // just the path, which NewStore creates again.
    fs::remove_all(dir_);
    ASSERT_TRUE(NewStore().ok());
    c.damage();
    const auto entries = Entries();
    auto got = store_->Load();
    ASSERT_FALSE(got.ok());
    // A missing file makes Load return defaults, so damage reported as not-exist could be mistaken
    // for a first start.
    EXPECT_FALSE(IsNotExist(got.error()));
    EXPECT_EQ(Entries(), entries);
  }
}

TEST_F(StoreTest, WriteStaysInsideTheDataDirectory) {
  EXPECT_FALSE(store_->Write("running", "boot-counter:1"));
  EXPECT_EQ(Read("running"), "boot-counter:1");
  // Both "../x" and "analytics/../../x" would land in ProgramData/x, which is checked below.
  // "a//b" and "./x" would stay inside the directory but are refused too.
  for (std::string_view name : {"", "/etc/x", "../x", "analytics/../../x", "a//b", "./x"}) {
    EXPECT_TRUE(store_->Write(name, "x")) << name;
  }
  EXPECT_FALSE(fs::exists(root_ + "/ProgramData/x"));
}

TEST_F(StoreTest, CredentialsRoundTripAndFailNeverAsMissing) {
  auto missing = store_->LoadCredentials();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));

  const std::string creds = R"({"id":"d-1","private_key":"MHcCAQEE"})";
  ASSERT_FALSE(store_->SaveCredentials(creds));
  const std::string blob = Read("masque.dpapi");
  EXPECT_EQ(blob.find("MHcCAQEE"), std::string::npos);
  EXPECT_EQ(store_->LoadCredentials().value_or(""), creds);
  EXPECT_TRUE(fs::exists(root_ + "/dpapi/machine.key"));  // the key stays outside the data directory

  // A damaged blob or a lost key is a failure, but never "not there".
  std::string flipped = blob;
  // Flips one bit in the middle of the blob, leaving its length unchanged. Write then stores the
  // bytes as given, without the protection SaveCredentials applies.
  flipped[flipped.size() / 2] ^= 0x20;
  ASSERT_FALSE(store_->Write("masque.dpapi", flipped));
  auto damaged = store_->LoadCredentials();
  ASSERT_FALSE(damaged.ok());
  EXPECT_FALSE(IsNotExist(damaged.error()));

  // The good blob goes back first, so the missing key is the one cause of the next failure.
  ASSERT_FALSE(store_->Write("masque.dpapi", blob));
  fs::remove(root_ + "/dpapi/machine.key");
  auto lost = store_->LoadCredentials();
  ASSERT_FALSE(lost.ok());
  EXPECT_FALSE(IsNotExist(lost.error()));

  ASSERT_FALSE(store_->Write("masque.dpapi", ""));
  EXPECT_EQ(store_->LoadCredentials().error().text(), "empty protected credentials");

  // The file is removed beforehand, so its absence afterwards shows that the refused save wrote
  // nothing.
  fs::remove(dir_ + "/masque.dpapi");
  EXPECT_EQ(store_->SaveCredentials("").text(), "empty credentials");
  EXPECT_FALSE(fs::exists(dir_ + "/masque.dpapi"));
}

TEST_F(StoreTest, BootIdentityNamesTheCounter) {
  auto id = BootID(Context::Background());
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_TRUE(id->starts_with("boot-counter:")) << *id;
  EXPECT_EQ(BootID(Context::Background()).value_or(""), *id);  // the same boot

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(BootID(ctx).error(), ErrCanceled));

  fs::remove_all(root_ + "/boot");
  // The boot directory becomes a link to the root, which exists; BootID must report a failed open
  // and not return an identity.
  fs::create_symlink(root_, root_ + "/boot");
  auto refused = BootID(Context::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text().starts_with("open Windows boot counter: ")) << refused.error().text();
}

}  // namespace
}  // namespace norvale::store
