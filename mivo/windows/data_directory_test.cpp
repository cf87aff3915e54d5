/*
 * Opens data directories on real folders and checks either the error kind or what is left on disk.
 * Apart from the pure path table, each test builds its layout in a TempRoot of its own, calls
 * store_open_data_directory in user or machine scope and inspects the result. An opened
 * DataDirectory holds the instance lock until it is destroyed, so a test that opens the same
 * folder twice must let the first result go, unless the conflict is what it tests. Machine scope
 * also judges every folder above the target up to "/", so those tests depend on the owner and mode
 * of the temporary directory too.
 */
#include "mivo/windows/data_directory.h"
#include "testing/runner/prerequisite.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <linux/magic.h>
#include <string>
#include <vector>

namespace mivo::windows {
namespace {

namespace fs = std::filesystem;
using Kind = DataDirectoryErrorKind;

// mkdtemp creates the folder with mode 0700 for the calling user. When the tests run as root, it
// therefore does not itself break the machine-scope rules for ancestors.
struct TempRoot {
  std::string path;
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "mivo-dd-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempRoot() { fs::remove_all(path); }
  std::string at(const std::string& relative) const { return path + "/" + relative; }
};

// The kernel's xattr form of a POSIX ACL: version 2, then tag, permissions and
// id per entry, little-endian, in tag order.
struct AclEntry {
  // Eight bytes per entry on the wire. The id matters for entries that name a user, and the other
  // entries used here leave it at 0.
  std::uint16_t tag;
  std::uint16_t perms;
  std::uint32_t id = 0;
};
// The values ascend in the order the kernel wants the entries. A list with a named user must also
// carry a mask entry, or the kernel rejects it.
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;

// Builds the attribute value byte by byte, so it does not depend on struct padding or on the
// host's byte order. The five-entry list below comes to 4 + 5 * 8 = 44 bytes.
std::string acl_bytes(const std::vector<AclEntry>& entries) {
  std::string out;
  auto put = [&](std::uint32_t v, int bytes) {
    // Lowest byte first: the id 1000 is 0x3E8 and becomes E8 03 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perms, 2);
    put(e.id, 4);
  }
  return out;
}

// Mode 0700 plus rwx for uid 1000.
const std::string kAclForUser1000 = acl_bytes({{.tag = kUserObj, .perms = 7},
                                               {.tag = kUser, .perms = 7, .id = 1000},
                                               {.tag = kGroupObj, .perms = 0},
                                               {.tag = kMask, .perms = 7},
                                               {.tag = kOther, .perms = 0}});

// A failed ASSERT leaves just this helper, not the test that called it. The test would go on with
// a folder that has no access list.
void set_acl(const std::string& path, const char* attribute, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), attribute, value.data(), value.size(), 0), 0) << path << ": " << errno;
}

TEST(DataDirectory, PathTable) {
  struct Case {
    std::string text;
    // Empty means that the path must be refused with `kind`. When it is set, `kind` is not looked
    // at.
    std::optional<std::string> want;
    Kind kind = Kind::io;
  };
  // Exactly two leading slashes mean a remote path, so "//srv/x" is refused while "///a" becomes
  // "/a". A lone "//" is a separate case because it has no third character to test. The path with
  // the NUL is given its length of 4, since a plain literal would end at "/a".
  const Case cases[] = {
      {.text = "/a//b/./c/", .want = "/a/b/c"},
      {.text = "/a/b/c", .want = "/a/b/c"},
      {.text = "/", .want = "/"},
      {.text = "///a", .want = "/a"},
      {.text = "", .want = std::nullopt, .kind = Kind::invalid_path},
      {.text = "relative/x", .want = std::nullopt, .kind = Kind::invalid_path},
      {.text = "./x", .want = std::nullopt, .kind = Kind::invalid_path},
      {.text = "/a/../b", .want = std::nullopt, .kind = Kind::invalid_path},
      {.text = "/a/..", .want = std::nullopt, .kind = Kind::invalid_path},
      {.text = std::string("/a\0b", 4), .want = std::nullopt, .kind = Kind::invalid_path},
      {.text = "//srv/x", .want = std::nullopt, .kind = Kind::remote_path},
      {.text = "//", .want = std::nullopt, .kind = Kind::remote_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Checked<std::string, DataDirectoryError> got = normalize_data_directory_path(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure().kind, c.kind);
    }
  }
}

TEST(DataDirectory, StoresTheNormalisedPathAndRefusesWhatIsNotAPlainFolder) {
  TempRoot root;
  fs::create_directory(root.at("real"));
  fs::create_directory_symlink(root.at("real"), root.at("link"));
  std::ofstream(root.at("file")) << "x";
  {
    // The doubled slash here is inside the path, not at its start, so it is dropped and not taken
    // for a remote path. "/./" and the trailing slash go as well.
    Checked<DataDirectory, DataDirectoryError> opened = store_open_data_directory(root.path + "//real/./", false);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->path(), root.at("real"));
  }
  struct Case {
    std::string name;
    std::string path;
    Kind kind;
  };
  const Case cases[] = {
      {.name = "relative", .path = "relative/x", .kind = Kind::invalid_path},
      {.name = "dot dot", .path = root.at("real/../real"), .kind = Kind::invalid_path},
      {.name = "unc", .path = "//srv/x", .kind = Kind::remote_path},
      {.name = "symlink", .path = root.at("link"), .kind = Kind::redirected_path},
      {.name = "through a symlink", .path = root.at("link/sub"), .kind = Kind::redirected_path},
      {.name = "a file", .path = root.at("file"), .kind = Kind::not_a_directory},
      {.name = "under a file", .path = root.at("file/x"), .kind = Kind::not_a_directory},
  };
  // Every case fails while the path is parsed or walked, before any machine-scope rule is reached.
  // Both scopes must therefore give the same kind, and the test needs no root.
  for (bool machine : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (machine ? " (machine)" : " (user)"));
      Checked<DataDirectory, DataDirectoryError> got = store_open_data_directory(c.path, machine);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure().kind, c.kind);
    }
  }
  // Had the walk followed "link", opening "link/sub" would have created "sub" inside the real
  // folder.
  EXPECT_FALSE(fs::exists(root.at("real/sub")));
}

// Each of these fails the machine-scope rules and opens in user scope.
TEST(DataDirectory, MachineScopeRefusesWhatUserScopeAccepts) {
  NORVALE_REQUIRE_ROOT("needs root to give folders away");
  TempRoot root;
  struct Case {
    std::string name;
    // Changes one thing about an otherwise acceptable folder, so the expected kind can have just
    // that cause.
    std::function<void(const std::string&)> setup;
    Kind kind;
  };
  const Case cases[] = {
      {.name = "owner uid 1000",
       .setup = [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 1000, 0), 0); },
       .kind = Kind::untrusted_owner},
      {.name = "0750 with a non-root group",
       .setup =
           [](const std::string& p) {
             // Mode 0750 gives group 1000 read and search but no write. Machine scope refuses even
             // that.
             ASSERT_EQ(::chown(p.c_str(), 0, 1000), 0);
             ASSERT_EQ(::chmod(p.c_str(), 0750), 0);
           },
       .kind = Kind::untrusted_acl},
      {.name = "access ACL entry for uid 1000",
       .setup = [](const std::string& p) { set_acl(p, "system.posix_acl_access", kAclForUser1000); },
       .kind = Kind::untrusted_acl},
      {.name = "default ACL entry for uid 1000",
       .setup = [](const std::string& p) { set_acl(p, "system.posix_acl_default", kAclForUser1000); },
       .kind = Kind::untrusted_acl},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case (d0, d1 and so on), so that owners and access lists do not pile
    // up.
    const std::string dir = root.at("d" + std::to_string(n++));
    fs::create_directory(dir);
    // The mode from create_directory depends on the umask. Setting 0700 gives every case the same
    // starting point.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    c.setup(dir);
    Checked<DataDirectory, DataDirectoryError> machine = store_open_data_directory(dir, true);
    ASSERT_FALSE(machine.ok());
    EXPECT_EQ(machine.failure().kind, c.kind);
    // The refused open failed before it reached the lock, so this one can take it. User scope
    // skips the owner and access-list rules and accepts the same folder.
    EXPECT_TRUE(store_open_data_directory(dir, false).ok());
  }
}

TEST(DataDirectory, AncestorsInMachineScope) {
  NORVALE_REQUIRE_ROOT("needs root-owned folders");
  TempRoot root;
  fs::create_directories(root.at("sticky/data"));
  fs::create_directories(root.at("open/data"));
  // With the sticky bit, other users may create entries in the folder but cannot rename or remove
  // root's "data". The plain 0777 folder below lacks that protection, and this is the whole
  // difference between the two cases.
  ASSERT_EQ(::chmod(root.at("sticky").c_str(), 01777), 0);
  ASSERT_EQ(::chmod(root.at("open").c_str(), 0777), 0);
  // The data folders themselves are put in order, which leaves the parent as the one possible
  // reason for a refusal.
  ASSERT_EQ(::chmod(root.at("sticky/data").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root.at("open/data").c_str(), 0700), 0);
  EXPECT_TRUE(store_open_data_directory(root.at("sticky/data"), true).ok());
  Checked<DataDirectory, DataDirectoryError> open = store_open_data_directory(root.at("open/data"), true);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.failure().kind, Kind::unsafe_ancestor);
  // A missing data directory: the anchor is checked as an ancestor.
  Checked<DataDirectory, DataDirectoryError> below = store_open_data_directory(root.at("open/new/data"), true);
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.failure().kind, Kind::unsafe_ancestor);
  // The folders that exist are judged before any missing one is created, so a refused open leaves
  // nothing behind.
  EXPECT_FALSE(fs::exists(root.at("open/new")));
  // User scope does not look at ancestors at all.
  EXPECT_TRUE(store_open_data_directory(root.at("open/data"), false).ok());
}

TEST(DataDirectory, MachineScopeCreatesProtectedFoldersUnderADefaultAcl) {
  NORVALE_REQUIRE_ROOT("needs root to create root-owned folders");
  TempRoot root;
  // New folders inherit a default list both as their access list and as their own default, so
  // without the clean-up it would pass from "a" on to "a/b". On the root folder, which is just an
  // ancestor here, the default list does not block the open.
  set_acl(root.path, "system.posix_acl_default", kAclForUser1000);
  Checked<DataDirectory, DataDirectoryError> opened = store_open_data_directory(root.at("a/b"), true);
  ASSERT_TRUE(opened.ok()) << static_cast<int>(opened.failure().kind);
  for (const char* level : {"a", "a/b"}) {
    SCOPED_TRACE(level);
    const std::string path = root.at(level);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so 0700 must match exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // With a size of 0, getxattr returns the length of the value, or -1 if it cannot be read. A
    // negative result is what a folder without the list gives.
    EXPECT_LT(::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), 0);
    EXPECT_LT(::getxattr(path.c_str(), "system.posix_acl_default", nullptr, 0), 0);
  }
  struct stat lock {};
  ASSERT_EQ(::lstat(root.at("a/b/instance.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
}

TEST(DataDirectory, UserScopeCreatesMissingLevelsPrivately) {
  TempRoot root;
  ASSERT_TRUE(store_open_data_directory(root.at("x/y"), false).ok());
  for (const char* level : {"x", "x/y"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(root.at(level).c_str(), &st), 0);
    // Only the group and other bits are checked. User scope leaves the mode to mkdirat with 0700,
    // from which the umask may still take owner bits.
    EXPECT_EQ(st.st_mode & 0077, 0u) << level;
  }
}

TEST(DataDirectory, FileSystemTypeThroughTheSeam) {
  TempRoot root;
  struct Case {
    std::string name;
    std::uint64_t type;
    int error;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {.name = "ext4", .type = EXT4_SUPER_MAGIC, .error = 0, .kind = std::nullopt},
      {.name = "tmpfs", .type = TMPFS_MAGIC, .error = 0, .kind = std::nullopt},
      {.name = "nfs", .type = NFS_SUPER_MAGIC, .error = 0, .kind = Kind::remote_path},
      {.name = "smb", .type = SMB_SUPER_MAGIC, .error = 0, .kind = Kind::remote_path},
      {.name = "cifs", .type = CIFS_SUPER_MAGIC, .error = 0, .kind = Kind::remote_path},
      {.name = "smb2", .type = SMB2_SUPER_MAGIC, .error = 0, .kind = Kind::remote_path},
      {.name = "fuse", .type = FUSE_SUPER_MAGIC, .error = 0, .kind = Kind::remote_path},
      {.name = "9p", .type = V9FS_MAGIC, .error = 0, .kind = Kind::remote_path},
      {.name = "ceph", .type = CEPH_SUPER_MAGIC, .error = 0, .kind = Kind::remote_path},
      {.name = "afs", .type = AFS_SUPER_MAGIC, .error = 0, .kind = Kind::remote_path},
      {.name = "kafs", .type = AFS_FS_MAGIC, .error = 0, .kind = Kind::remote_path},
      {.name = "coda", .type = CODA_SUPER_MAGIC, .error = 0, .kind = Kind::remote_path},
      {.name = "statfs fails", .type = 0, .error = EIO, .kind = Kind::io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the real seams and replaces just the file-system type, so the lock and the
    // document store still work on real files.
    DataDirectorySeams seams = system_data_directory_seams();
    seams.filesystem_type = [&](int, std::uint64_t& type) {
      type = c.type;
      return c.error;
    };
    // "d" is missing at first and is created by the first accepted case. The type is asked for the
    // deepest existing folder before anything is created, and again for the data directory, and
    // the seam gives the same answer both times. The result dies with each iteration, which frees
    // the lock for the next case.
    Checked<DataDirectory, DataDirectoryError> got = store_open_data_directory(root.at("d"), false, seams);
    if (c.kind) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure().kind, *c.kind);
    } else {
      EXPECT_TRUE(got.ok());
    }
  }
}

TEST(DataDirectory, OpeningRemovesLeftoverTemporaryDocuments) {
  TempRoot root;
  std::ofstream(root.at("installation_identity.json.tmp")) << "partial";
  std::ofstream(root.at("installation_identity.json")) << "whole";
  std::ofstream(root.at("Identity.json.tmp")) << "x";
  ASSERT_TRUE(store_open_data_directory(root.path, false).ok());
  EXPECT_FALSE(fs::exists(root.at("installation_identity.json.tmp")));
  EXPECT_TRUE(fs::exists(root.at("installation_identity.json")));
  // The clean-up goes by more than the ".json.tmp" ending: this name, with its capital letter, is
  // left alone.
  EXPECT_TRUE(fs::exists(root.at("Identity.json.tmp")));
}

TEST(DataDirectory, SecondOpenInOneProcessIsLocked) {
  TempRoot root;
  Checked<DataDirectory, DataDirectoryError> first = store_open_data_directory(root.path, false);
  ASSERT_TRUE(first.ok());
  Checked<DataDirectory, DataDirectoryError> second = store_open_data_directory(root.path, false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.failure().kind, Kind::locked);
  { DataDirectory released = std::move(*first); }
  // The move handed both descriptors to `released` and left -1 in `first`. The end of that block
  // therefore closed the lock, although `first` itself is still in scope.
  EXPECT_TRUE(store_open_data_directory(root.path, false).ok());
}

TEST(DataDirectory, LockHeldByAChildUntilItIsKilled) {
  TempRoot root;
  const std::string lock_path = root.at("instance.lock");
  // The child writes a byte once it holds the lock. Without this signal the parent could try to
  // open the folder before the child had locked it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls after fork.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // _exit ends the child without running the test framework's or the C library's exit handlers,
    // which belong to the parent.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    // pause returns whenever a signal handler has run, so it is called again until SIGKILL ends
    // the process and the lock with it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child fails before it writes, its end of the pipe closes. The parent has closed its own
  // write end, so this read then returns 0 and fails the test and does not hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The lock is tried without blocking, so the child's hold gives an error at once and not a wait.
  Checked<DataDirectory, DataDirectoryError> held = store_open_data_directory(root.path, false);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.failure().kind, Kind::locked);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // kill only sends the signal. Once waitpid returns, the kernel has closed the child's
  // descriptors and the lock is free, so the last open cannot race with the child's end.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(store_open_data_directory(root.path, false).ok());
}

TEST(DataDirectory, LockFileThatIsASymlinkIsRedirected) {
  TempRoot root;
  fs::create_directory(root.at("d"));
  // The target exists and is a regular file, so the open would succeed if the link were followed.
  // The refusal comes from the link alone.
  std::ofstream(root.at("elsewhere")) << "";
  fs::create_symlink(root.at("elsewhere"), root.at("d/instance.lock"));
  Checked<DataDirectory, DataDirectoryError> got = store_open_data_directory(root.at("d"), false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure().kind, Kind::redirected_path);
}

TEST(DataDirectory, DocumentsLiveInTheOpenedDirectory) {
  TempRoot root;
  Checked<DataDirectory, DataDirectoryError> opened = store_open_data_directory(root.path, false);
  ASSERT_TRUE(opened.ok());
  const Bytes doc{'{', '}'};
  // The store works through the directory descriptor that `opened` holds, so `opened` must stay
  // alive during the write. The name is passed without its ending, and the store adds ".json".
  ASSERT_TRUE(opened->documents()->write("customer_user", doc).ok());
  EXPECT_TRUE(fs::exists(root.at("customer_user.json")));
}

}  // namespace
}  // namespace mivo::windows
