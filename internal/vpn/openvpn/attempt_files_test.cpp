// The attempt's files: both forms of connection.ovpn against golden copies,
// and the private, exclusive creation of the others.
#include "internal/vpn/openvpn/attempt_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace norvale::vpn::openvpn {
namespace {

namespace fs = std::filesystem;

// Compares the configuration text with stored files and runs the file helpers against a real file
// system. The comparison is exact, so adding, changing or moving an option in ConnectionConfigText
// means updating both golden files. Each file test works in its own fresh directory under /tmp,
// deleted afterwards. An Error is true when it holds a failure, so EXPECT_FALSE around a call
// expects success.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(NORVALE_OPENVPN_TESTDATA) + "/" + name);
  std::stringstream ss;
  // A golden file that cannot be opened adds nothing here, so it shows up as a mismatch against
  // empty text.
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConnectionConfigTest, GoldenForms) {
  ConnectionConfig windows = {.kept = "cipher AES-256-GCM\n<ca>\nMIIB\n</ca>\n",
                              .transport = "udp4",
                              .server_ip = "203.0.113.7",
                              .port = 1194,
                              .local_address = "192.0.2.10",
                              .auth_path = "C:\\ProgramData\\Norvale\\openvpn-123456\\auth.txt",
                              .management_port = 40123,
                              .management_path = "C:\\ProgramData\\Norvale\\openvpn-123456\\management.txt"};
  EXPECT_EQ(ConnectionConfigText(windows), Golden("connection_windows.ovpn"));

  ConnectionConfig linux_form = windows;
  linux_form.transport = "tcp4-client";
  linux_form.port = 443;
  linux_form.auth_path = "/srv/norvale/ProgramData/Norvale/openvpn-abcdef/auth.txt";
  linux_form.management_path = "/srv/norvale/ProgramData/Norvale/openvpn-abcdef/management.txt";
  // This field alone selects the Linux form; the other changes only alter values within lines.
  linux_form.device_name = "nvtun7";
  EXPECT_EQ(ConnectionConfigText(linux_form), Golden("connection_linux.ovpn"));
}

class AttemptFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X's in place.
    char tmpl[] = "/tmp/openvpn-files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    // lstat reports on a link itself, not its target. The mask drops the file type bits, and a
    // missing path gives 0, which matches no expected mode.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string dir_;
};

TEST_F(AttemptFilesTest, DirectoryIsPrivateAndRemovable) {
  auto made = CreateAttemptDirectory(dir_);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_TRUE(fs::path(*made).filename().string().starts_with("openvpn-"));
  EXPECT_EQ(fs::path(*made).parent_path().string(), dir_);
  EXPECT_EQ(Mode(*made), 0700u);
  // With a file inside, the removal below has to be recursive; a plain rmdir would fail.
  ASSERT_FALSE(WritePrivateFile(*made + "/auth.txt", "qzx\nqzx\n"));
  EXPECT_FALSE(RemoveAttemptDirectory(*made));
  EXPECT_FALSE(fs::exists(*made));
}

TEST_F(AttemptFilesTest, PrivateFilesAreNewAndNeverFollowLinks) {
  const std::string path = dir_ + "/management.txt";
  ASSERT_FALSE(WritePrivateFile(path, "secret\n"));
  EXPECT_EQ(Mode(path), 0600u);
  // An existing file is never reused or truncated.
  Error again = WritePrivateFile(path, "other\n");
  // The message carries the file name without its directory, followed by the system's text for
  // EEXIST.
  EXPECT_EQ(again.text(), "write management.txt: File exists");
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "secret");
  // A planted link is not followed.
  const std::string target = dir_ + "/target";
  // The target does not exist, so an open that followed the link would create it, and the last
  // check would notice.
  fs::create_symlink(target, dir_ + "/auth.txt");
  EXPECT_TRUE(WritePrivateFile(dir_ + "/auth.txt", "qzx\nqzx\n"));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(AttemptFilesTest, LogIsTruncatedAndPrivate) {
  const std::string path = dir_ + "/openvpn.log";
  { std::ofstream(path) << "older attempt\n"; }
  // Starts the log at 0604, so the 0600 expected below can only come from the explicit mode
  // change, not from creation.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto log = OpenAttemptLog(dir_);
  ASSERT_TRUE(log.ok()) << log.error().text();
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(Mode(path), 0600u);
}

TEST(ManagementSecretsTest, PasswordAndPort) {
  auto a = NewManagementPassword();
  auto b = NewManagementPassword();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  // No position found means that every character is a lower-case hexadecimal digit.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  auto port = ChooseManagementPort();
  ASSERT_TRUE(port.ok());
  // Zero is what bind was given, so a positive value shows that the port was read back after the
  // kernel chose it.
  EXPECT_GT(*port, 0);
  EXPECT_LT(*port, 65536);
}

}  // namespace
}  // namespace norvale::vpn::openvpn
