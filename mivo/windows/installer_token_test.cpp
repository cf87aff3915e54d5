#include "mivo/windows/installer_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mivo/testing/installer/installer_files.h"
#include "mivo/windows/openssl_crypto.h"

namespace mivo::windows {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
const std::string kOther = "zyxwvutsrqponmlkjihgfedcbaZYXWVUTSRQPONMLKJ";

class InstallerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/installer_token_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    return write(name, std::string(bytes.begin(), bytes.end()));
  }
  // Whether this file system keeps user attributes; tmpfs before 6.6 does not.
  bool set_attribute(const std::string& path, const char* name, const std::string& value) {
    return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
  }
  std::optional<FoundInstallerToken> find(const std::string& path) { return installer_token_from_file(path, crypto_); }

  fs::path dir_;
  OpensslHostCrypto crypto_;
};

TEST_F(InstallerFileTest, StepsInOrder) {
  const auto signed_file = testing::make_installer_file({.pe32_plus = true, .tag = testing::installer_tag_blob(kToken)});
  // The signature wins over a token in the name.
  const std::string both = write("Norvale_" + kOther + ".exe", signed_file);
  EXPECT_EQ(find(both), (FoundInstallerToken{kToken, HandoffSource::signature_tag}));
  // A damaged tag falls through to the name.
  auto damaged = testing::installer_tag_blob(kToken);
  damaged[54] ^= 0xFF;
  const std::string named = write("Norvale_" + kOther + " (2).exe", testing::make_installer_file({.tag = damaged}));
  EXPECT_EQ(find(named), (FoundInstallerToken{kOther, HandoffSource::installer_filename}));
  // The sibling stream file when nothing else carries one.
  const std::string plain = write("setup.exe", std::string("MZ"));
  EXPECT_EQ(find(plain), std::nullopt);
  write("setup.exe:Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://dl.example.test/?attribution_token=" +
                                         kToken + "\r\n");
  EXPECT_EQ(find(plain), (FoundInstallerToken{kToken, HandoffSource::mark_of_the_web}));
  // The three-path form used by the C interface agrees.
  EXPECT_EQ(installer_token_from_file(plain, plain, plain), find(plain));
}

TEST_F(InstallerFileTest, StreamSourcesFirstHitWins) {
  const std::string path = write("setup.exe", std::string("not an image"));
  if (!set_attribute(path, "user.xdg.origin.url", "https://dl.example.test/?attribution_token=" + kOther)) {
    GTEST_SKIP() << "no user attributes on this file system";
  }
  EXPECT_EQ(read_zone_identifier(path).value_or(""),
            "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://dl.example.test/?attribution_token=" + kOther + "\r\n");
  EXPECT_EQ(find(path), (FoundInstallerToken{kOther, HandoffSource::mark_of_the_web}));
  // The referrer is tried after the origin.
  ASSERT_TRUE(set_attribute(path, "user.xdg.origin.url", "https://dl.example.test/file.exe"));
  ASSERT_TRUE(set_attribute(path, "user.xdg.referrer.url", "https://r.example.test/?attribution_token=" + kToken));
  EXPECT_EQ(find(path)->token, kToken);
  // An origin holding a line break cannot add lines to the text.
  ASSERT_TRUE(set_attribute(path, "user.xdg.referrer.url", "https://r/\nHostUrl=https://x/?attribution_token=" + kOther));
  EXPECT_EQ(find(path), std::nullopt);
  // The sibling file comes before the browser's attributes...
  write("setup.exe:Zone.Identifier", "[ZoneTransfer]\nHostUrl=https://s/?attribution_token=" + kToken);
  EXPECT_EQ(find(path)->token, kToken);
  // ...and the Zone.Identifier attribute before both.
  ASSERT_TRUE(set_attribute(path, "user.Zone.Identifier", "[ZoneTransfer]\nHostUrl=https://z/?attribution_token=" + kOther));
  EXPECT_EQ(find(path)->token, kOther);
}

TEST_F(InstallerFileTest, OnlyRegularFilesAreRead) {
  const std::string fifo = (dir_ / "pipe.exe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO without a writer would block without O_NONBLOCK.
  EXPECT_EQ(find(fifo), std::nullopt);
  EXPECT_EQ(find("/dev/zero"), std::nullopt);
  EXPECT_EQ(find(dir_.string()), std::nullopt);
  EXPECT_EQ(find((dir_ / "missing.exe").string()), std::nullopt);
  // A FIFO in the sibling's place is not read either.
  const std::string plain = write("setup.exe", std::string("MZ"));
  const std::string sibling = plain + ":Zone.Identifier";
  ASSERT_EQ(::mkfifo(sibling.c_str(), 0600), 0);
  EXPECT_EQ(read_zone_identifier(plain), std::nullopt);
  // A name carries its token even when the file cannot be read.
  EXPECT_EQ(find((dir_ / ("Norvale_" + kToken + ".msi")).string()),
            (FoundInstallerToken{kToken, HandoffSource::installer_filename}));
}

}  // namespace
}  // namespace mivo::windows
