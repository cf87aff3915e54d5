#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/mivo/client.h"

namespace norvale::mivo {
namespace {

TEST(RealLibraryTest, LoadsWithInterfaceOneAndReadsNoToken) {
  auto lib = Load(MIVO_LIBRARY);
  ASSERT_TRUE(lib.ok()) << lib.error().text();
  EXPECT_EQ(lib->Proc<AbiVersionFn>(Entry::AbiVersion)(), kAbiVersion);

  // A file that is no installer carries no token; whatever the library says,
  // it answers with a status, never a text.
  std::string path = ::testing::TempDir() + "/not-an-installer.exe";
  std::ofstream(path) << "plain text";
  auto tok = InstallerTokenFromFile(*lib, path);
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(StatusOf(tok.error()).has_value()) << tok.error().text();
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace norvale::mivo
