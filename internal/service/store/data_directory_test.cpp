/*
 * Tests the making and checking of the data directory against real files, owners and access lists
 * under a temporary root, so the fixture's tests must run as root. The fixture points dir_ at
 * ProgramData/Norvale below that root. A test lets NewStoreDirectory build the directory, changes
 * the tree, then calls NewStoreDirectory again, which now finds the directory present and only
 * checks it. The damage table compares whole error texts, including the prefix that call adds.
 * ValidateStoreSecurity is also tested alone on hand-built values, without the fixture or any
 * file.
 */
#include "internal/service/store/data_directory.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/logfile/crash_output.h"
#include "internal/logfile/run_marker.h"
#include "internal/logfile/writer.h"
#include "internal/service/store/store.h"
#include "internal/service/store/store_security.h"
#include "testing/runner/prerequisite.h"

namespace norvale::store {
namespace {

namespace fs = std::filesystem;

// Needs no account of that number: chown and access lists take the bare id. The access list texts
// below spell it out as 1000, so a change here has to be made there as well.
constexpr uid_t kUser = 1000;

// Replaces the whole list of the given type, so `text` must be complete: owner, group and other
// entries, plus a mask once a user or group is named. A failed ASSERT returns from this helper
// only; the calling test is marked failed but runs on.
void SetAcl(const std::string& path, acl_type_t type, const char* text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0) << text << ": " << std::strerror(errno);
  acl_free(acl);
}

// The stream is a temporary that closes at the end of its statement, so the text is on file before
// the mode changes. Setting the mode afterwards makes it exact whatever the umask.
void Put(const std::string& path, std::string_view text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(mode));
}

class DataDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVALE_REQUIRE_ROOT("the data directory must be owned by root");
    old_umask_ = ::umask(077);  // as the service sets at entry
    char tmpl[] = "/tmp/norvale-data-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // ProgramData does not exist yet, so NewStoreDirectory must make the parent too unless a test
    // has made it first.
    dir_ = root_ + "/ProgramData/Norvale";
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early; root_ is still empty then and there is no tree
    // to remove.
    if (root_.empty()) return;
    ::umask(old_umask_);
    fs::remove_all(root_);
  }

  // A tree as a healthy run leaves it.
  void MakeTree() {
    // An Error is true when it holds a failure, so ASSERT_FALSE demands success here and in the
    // tests below.
    ASSERT_FALSE(NewStoreDirectory(dir_));
    Put(dir_ + "/state.json", "{}");
    // The subdirectory gives the walk a second level, so a case can place its damage below the
    // top.
    ASSERT_EQ(::mkdir((dir_ + "/analytics").c_str(), 0700), 0);
    Put(dir_ + "/analytics/state.json", "{}");
  }

  std::string root_;
  std::string dir_;
  mode_t old_umask_ = 0;
};

// mkdir alone would copy the parent's default list, with its entry for user 1000, into the new
// directory. MakePrivate has to replace the access list and delete the default list for this to
// pass.
TEST_F(DataDirectoryTest, CreatesAPrivateDirectoryEvenUnderABroadParent) {
  // A parent whose default list would hand the new directory to a user.
  fs::create_directories(root_ + "/ProgramData");
  // A default list grants nothing on ProgramData itself; the kernel hands it to entries made
  // inside. It must therefore be in place before NewStoreDirectory runs.
  SetAcl(root_ + "/ProgramData", ACL_TYPE_DEFAULT, "u::rwx,u:1000:rwx,g::r-x,m::rwx,o::r-x");

  ASSERT_FALSE(NewStoreDirectory(dir_));
  struct stat st{};
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask 07777 keeps the set-user, set-group and sticky bits in the comparison, so a stray one
  // fails as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto security = ReadStoreSecurity(dir_, true);
  ASSERT_TRUE(security.ok());
  // The mode bits do not show a default list, so the entries have to be read back and looked at
  // one by one.
  for (const auto& e : security->entries) {
    EXPECT_FALSE(e.inherited_by_new_entries) << "a default entry survived";
  }
  ASSERT_FALSE(NewStoreDirectory(dir_));  // existing: only checked
}

// What one run writes must pass the check of the next start, or the service would refuse its own
// data. The files come from the real writers instead of Put, so the modes those writers choose are
// what is tested.
TEST_F(DataDirectoryTest, SecondStartAcceptsTheTreeTheFirstRunLeft) {
  // The first run, as the service does it with its umask.
  ASSERT_FALSE(NewStoreDirectory(dir_));
  Store store(dir_);
  FakeClock clock;
  auto log = logfile::Writer::Open(dir_ + "/service.log", logfile::kLogLimit, clock);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->Write("startup\n").ok());
  ASSERT_FALSE(logfile::CrashOutput(dir_, [](int) { return Error(); }).err);
  ASSERT_FALSE(
      logfile::MarkRunning(dir_, "boot-counter:1", [&](auto n, auto d) { return store.Write(n, d); }).err);
  ASSERT_FALSE(store.Save(Persistent{}));
  // The umask of 077 turns the requested 0755 into 0700. With a looser umask the directory would
  // be open to everyone and the check below would refuse the tree.
  ASSERT_EQ(::mkdir((dir_ + "/analytics").c_str(), 0755), 0);
  ASSERT_FALSE(store.Write("analytics/state.json", "{}"));
  // Stands for an attempt folder left by an interrupted run. NewStoreDirectory removes nothing, so
  // such a folder has to pass the check as it is.
  ASSERT_EQ(::mkdir((dir_ + "/openvpn-1234").c_str(), 0755), 0);
  ASSERT_FALSE((*log)->Close());

  Error second = NewStoreDirectory(dir_);
  EXPECT_FALSE(second) << second.text();
}

// Each case applies one change to a new healthy tree and names the rule that must refuse it. The
// cases without `want` hold the other side: group bits or extra entries that give access to nobody
// but root must not stop the service.
TEST_F(DataDirectoryTest, RefusesUntrustedTrees) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> damage;
    std::string want;  // empty: the tree passes
  } cases[] = {
      {.name = "directory owned by a user",
       .damage = [](auto& d) { ASSERT_EQ(::chown(d.c_str(), kUser, 0), 0); },
       .want = "untrusted owner; run installer repair"},
      {.name = "file owned by a user",
       .damage = [](auto& d) { ASSERT_EQ(::chown((d + "/analytics/state.json").c_str(), kUser, 0), 0); },
       .want = "untrusted owner; run installer repair"},
      {.name = "file readable by everyone",
       .damage = [](auto& d) { fs::permissions(d + "/state.json", fs::perms(0644)); },
       .want = "service data grants access to an untrusted principal"},
      {.name = "directory searchable by everyone",
       .damage = [](auto& d) { fs::permissions(d + "/analytics", fs::perms(0701)); },
       .want = "service data grants access to an untrusted principal"},
      {.name = "file readable by a user's group",
       .damage =
           [](auto& d) {
             // The group is what decides this case: the same mode 0640 passes in the next one,
             // where the group is still 0.
             ASSERT_EQ(::chown((d + "/state.json").c_str(), 0, kUser), 0);
             fs::permissions(d + "/state.json", fs::perms(0640));
           },
       .want = "service data grants access to an untrusted principal"},
      {.name = "file readable by the root group", .damage = [](auto& d) {
         fs::permissions(d + "/state.json", fs::perms(0640));
       }},
      {.name = "access entry for a user",
       .damage = [](auto& d) { SetAcl(d + "/state.json", ACL_TYPE_ACCESS, "u::rw-,u:1000:r--,g::---,m::r--,o::---"); },
       .want = "service data grants access to an untrusted principal"},
      {.name = "access entry for a user's group on the directory",
       .damage = [](auto& d) { SetAcl(d, ACL_TYPE_ACCESS, "u::rwx,g::---,g:1000:r-x,m::r-x,o::---"); },
       .want = "service data grants access to an untrusted principal"},
      {.name = "access entry for a user that grants nothing", .damage = [](auto& d) {
         // The user is named but gets no permissions. Entries are judged by what they grant, so
         // this one is accepted.
         SetAcl(d + "/state.json", ACL_TYPE_ACCESS, "u::rw-,u:1000:---,g::---,m::---,o::---");
       }},
      {.name = "default entry for a user",
       .damage =
           [](auto& d) { SetAcl(d + "/analytics", ACL_TYPE_DEFAULT, "u::rwx,u:1000:rwx,g::---,m::rwx,o::---"); },
       .want = "service data grants access to an untrusted principal"},
      {.name = "default entry for everyone",
       .damage = [](auto& d) { SetAcl(d, ACL_TYPE_DEFAULT, "u::rwx,g::---,o::r--"); },
       .want = "service data grants access to an untrusted principal"},
      {.name = "default entry for root only", .damage = [](auto& d) {
         // Differs from the refused default entry for a user only in the id, 0 in place of 1000: a
         // default list is not refused for merely existing.
         SetAcl(d, ACL_TYPE_DEFAULT, "u::rwx,u:0:rwx,g::---,m::rwx,o::---");
       }},
      {.name = "symbolic link to a safe file",
       .damage = [](auto& d) { fs::create_symlink(d + "/state.json", d + "/analytics/link"); },
       .want = "service data tree must not contain reparse points"},
      {.name = "data directory is a symbolic link",
       .damage =
           [](auto& d) {
             // The moved tree is healthy, so only the link can cause the refusal. mkdir reports
             // the link as existing, and CheckTree then stops at its first lstat, before it lists
             // anything.
             fs::rename(d, d + "-real");
             fs::create_directory_symlink(d + "-real", d);
           },
       .want = "service data tree must not contain reparse points"},
      {.name = "first bad entry in lexical order wins",
       .damage =
           [](auto& d) {
             // Two things are wrong here and the earlier one must be reported. The walk visits the
             // directory, then a-link, analytics, analytics/state.json and state.json; '-' sorts
             // before 'n', so the link is met before the file with the wrong owner.
             fs::create_symlink(d + "/state.json", d + "/a-link");
             ASSERT_EQ(::chown((d + "/state.json").c_str(), kUser, 0), 0);
           },
       .want = "service data tree must not contain reparse points"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. remove_all deletes a link and not its target, so the
    // tree moved aside by the link case needs the second call.
    fs::remove_all(dir_);
    fs::remove_all(dir_ + "-real");
    MakeTree();
    c.damage(dir_);
    Error err = NewStoreDirectory(dir_);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), "untrusted service data directory: " + c.want);
    }
  }
}

// Covers rules on values built by hand, including an entry kind that the tree cases do not
// produce. An unsupported entry is refused even with perms 0, while for everyone 0 passes and a
// single bit is enough to fail.
TEST(ValidateStoreSecurityTest, Rules) {
  using K = Principal::Kind;
  struct Case {
    std::string name;
    StoreSecurity security;
    std::string want;
  } cases[] = {
      {.name = "root with no entries", .security = {.owner = 0}},
      {.name = "user owner", .security = {.owner = 5}, .want = "untrusted owner; run installer repair"},
      {.name = "unsupported entry, even granting nothing",
       .security = {.owner = 0, .entries = {{.who = {.kind = K::kUnsupported}, .perms = 0}}},
       .want = "service data contains an unsupported access-control entry"},
      {.name = "everyone with nothing",
       .security = {.owner = 0, .entries = {{.who = {.kind = K::kEveryone}, .perms = 0}}}},
      {.name = "everyone may execute",
       .security = {.owner = 0, .entries = {{.who = {.kind = K::kEveryone}, .perms = 1}}},
       .want = "service data grants access to an untrusted principal"},
      {.name = "root group",
       .security = {.owner = 0, .entries = {{.who = {.kind = K::kGroup, .id = 0}, .perms = 7}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful Error has empty text, so cases without `want` need no branch of their own.
    EXPECT_EQ(ValidateStoreSecurity(c.security).text(), c.want);
  }
}

}  // namespace
}  // namespace norvale::store
