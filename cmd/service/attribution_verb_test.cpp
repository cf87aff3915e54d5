// "--attribution-handoff" as the installer runs it: the real service program
// with the real library beside it, on generated installers that carry their
// token in the signature tag, in the file name, or nowhere.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "mivo/testing/installer/installer_files.h"

namespace {

const std::string kToken = "Tq3_aZ9-bY8xW7vU6tS5rR4qP3oO2nN1mM0lL9kK8jJ";  // 43

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The temporary stream closes at the end of this statement, so the installer is complete on disk
  // before the program reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

class HandoffVerbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/handoff-verb-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  struct Outcome {
    int code;
    std::string out, err;
  };
  // Runs the program through the shell and waits for it. The out and err files are overwritten by
  // each run, so their contents are read into the Outcome before the next one.
  Outcome Run(const std::vector<std::string>& args) {
    std::string cmd = "'" + std::string(NORVALE_SERVICE_PROGRAM) + "' --attribution-handoff";
    // Single quotes keep the shell from splitting or expanding an argument; the argument itself
    // must therefore contain no single quote.
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >'" + dir + "/out' 2>'" + dir + "/err' </dev/null";
    int status = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code: on Linux exit code 1 arrives as 256,
    // and WEXITSTATUS turns it back into 1.
    return Outcome{WEXITSTATUS(status), Slurp(dir + "/out"), Slurp(dir + "/err")};
  }

  std::string dir;
};

TEST_F(HandoffVerbTest, GeneratedInstallers) {
  const std::string tagged = dir + "/setup.exe";
  // Each installer has at most one source: this one has the tag under a neutral name, the next has
  // the token in its name and no tag. The reported source thus shows which path was taken.
  Write(tagged, mivo::testing::make_installer_file({.tag = mivo::testing::installer_tag_blob(kToken)}));
  const std::string named = dir + "/Norvale_" + kToken + ".exe";
  Write(named, mivo::testing::make_installer_file({}));
  const std::string plain = dir + "/NorvaleSetup.exe";
  Write(plain, mivo::testing::make_installer_file({}));

  struct Case {
    std::string installer;
    std::string out;
    std::string source;  // empty: no file
  };
  const Case cases[] = {
      {plain, "the installer carries no token\n", ""},
      {tagged, "saved the installer token (signature_tag)\n", "signature_tag"},
      {named, "saved the installer token (installer_filename)\n", "installer_filename"},
  };
  // Leaves out the token file argument. The verb explains itself on stderr yet still exits with 0,
  // as it does in the cases below.
  Outcome usage = Run({tagged});
  EXPECT_EQ(usage.code, 0);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "usage: --attribution-handoff <installer> <token file>\n");

  for (const auto& c : cases) {
    // The cases share this path, so the file is removed first; otherwise a token saved by one case
    // would be kept in the next.
    const std::string token_file = dir + "/installer_token.json";
    ::unlink(token_file.c_str());
    Outcome o = Run({c.installer, token_file});
    EXPECT_EQ(o.code, 0) << c.installer;
    EXPECT_EQ(o.out, c.out) << c.installer << "\nstderr: " << o.err;
    EXPECT_EQ(o.err, "") << c.installer;
    if (c.source.empty()) {
      // With no token found, not even an empty file may be left behind.
      EXPECT_EQ(::access(token_file.c_str(), F_OK), -1);
      continue;
    }
    // Compares the whole file, so field order, spacing and the final newline are all fixed by this
    // test.
    EXPECT_EQ(Slurp(token_file), R"({"schema_version":1,"token":")" + kToken + R"(","source":")" + c.source + "\"}\n");
    // A second run keeps what the first saved.
    Outcome again = Run({plain, token_file});
    // The plain installer carries no token, so this message shows that the existing file decides
    // the result, not the installer.
    EXPECT_EQ(again.out, "kept the existing installer token\n");
  }
}

}  // namespace
