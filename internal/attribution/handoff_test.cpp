/*
 * Exercises the token file against real files in a fresh temporary folder per test. The tests
 * cover which texts the reader accepts, that saving leaves an existing entry alone, what the
 * command-line verb prints, and what a process killed in the middle of a write leaves behind. The
 * fixture supplies the folder, the target path and small helpers to write, read and list files,
 * and the tests call the production functions directly.
 */
#include "internal/attribution/handoff.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs/atomic_file.h"

namespace norvale::attribution {
namespace {

// 26 small letters, 10 capitals, "_", "-" and 5 digits make 43, so one token covers every
// character class the reader allows.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ_-01234";  // 43

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/handoff-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/installer_token.json";
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the test's next call reads it.
  void Put(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string Get() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lists hidden entries too, because the temporary files start with a dot. The order of readdir
  // is unspecified, hence the sort before comparing.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir, path;
};

// The schema is inserted without quotes, so a case can pass "1.0" as a JSON number. `extra` lands
// just before the closing brace and has to bring its own comma; the doubled braces are fmt's
// escape for single ones.
std::string Doc(std::string_view schema, std::string_view token, std::string_view source, std::string_view extra = "") {
  return fmt::format(R"({{"schema_version":{},"token":"{}","source":"{}"{}}})", schema, token, source, extra);
}

TEST_F(HandoffTest, ReadsOnlyTheExactForm) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    // Left at 0 in the refused cases, where it is not compared.
    mivo::HandoffSource source = 0;
  };
  // Each refused text is meant to break one rule. Dropping the first character of the token and
  // adding "+" keeps the length at 43, so only the alphabet fails, and the oversized case is a
  // valid document followed by 5000 blanks, which passes the 4096-byte limit through padding
  // alone. The "unclosed" case loses its opening brace, the first character.
  const Case cases[] = {
      {"saved form", Doc("1", kToken, "signature_tag") + "\n", true, MIVO_SOURCE_SIGNATURE_TAG},
      {"file name", "  " + Doc("1", kToken, "installer_filename") + " \r\n\t", true, MIVO_SOURCE_INSTALLER_FILENAME},
      {"download marker", Doc("1", kToken, "mark_of_the_web"), true, MIVO_SOURCE_MARK_OF_THE_WEB},
      {"bracket after the object is not looked at", Doc("1", kToken, "signature_tag") + "]junk", true,
       MIVO_SOURCE_SIGNATURE_TAG},
      {"brace after the object is not looked at", Doc("1", kToken, "signature_tag") + " }{", true,
       MIVO_SOURCE_SIGNATURE_TAG},
      {"launch argument", Doc("1", kToken, "launch_argument"), false},
      {"unknown source", Doc("1", kToken, "Signature_Tag"), false},
      {"42 characters", Doc("1", kToken.substr(1), "signature_tag"), false},
      {"44 characters", Doc("1", kToken + "x", "signature_tag"), false},
      {"character outside the alphabet", Doc("1", kToken.substr(1) + "+", "signature_tag"), false},
      {"schema 2", Doc("2", kToken, "signature_tag"), false},
      {"schema 1.0", Doc("1.0", kToken, "signature_tag"), false},
      {"extra member", Doc("1", kToken, "signature_tag", R"(,"x":1)"), false},
      {"repeated member", Doc("1", kToken, "signature_tag", R"(,"source":"signature_tag")"), false},
      {"missing schema", R"({"token":")" + kToken + R"(","source":"signature_tag"})", false},
      {"two objects", Doc("1", kToken, "signature_tag") + Doc("1", kToken, "signature_tag"), false},
      {"trailing text", Doc("1", kToken, "signature_tag") + " x", false},
      {"an array", "[" + Doc("1", kToken, "signature_tag") + "]", false},
      {"unclosed", Doc("1", kToken, "signature_tag").substr(1), false},
      {"empty", "", false},
      {"null", "null", false},
      {"oversized", Doc("1", kToken, "signature_tag") + std::string(5000, ' '), false},
  };
  for (const auto& c : cases) {
    Put(c.text);
    auto got = ReadHandoff(path);
    if (!c.ok) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), "the installer token file is malformed") << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    ASSERT_TRUE(got->has_value()) << c.name;
    EXPECT_EQ((*got)->token, kToken);
    EXPECT_EQ((*got)->source, c.source) << c.name;
  }

  ::unlink(path.c_str());
  auto missing = ReadHandoff(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // Not a regular file: refused without blocking on it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = ReadHandoff(path);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().text(), "the installer token file is malformed");
}

TEST_F(HandoffTest, SaveKeepsWhateverIsThere) {
  // Counts extractor runs, to show that the installer is not even read while something occupies
  // the target.
  int calls = 0;
  TokenExtractor extract = [&](const std::string& installer) -> Result<mivo::InstallerToken> {
    ++calls;
    EXPECT_EQ(installer, "/downloads/setup.exe");
    return mivo::InstallerToken{.schema_version = 1, .token = kToken, .source = MIVO_SOURCE_SIGNATURE_TAG};
  };
  // The content is malformed on purpose: saving looks only at whether the path is taken, not at
  // whether the file could be used.
  Put("not json at all");
  auto kept = SaveHandoff(extract, "/downloads/setup.exe", path);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "kept the existing installer token");
  EXPECT_EQ(Get(), "not json at all");

  ::unlink(path.c_str());
  // The link's target does not exist, so a check that followed links would report the path as
  // free.
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), path.c_str()), 0);
  kept = SaveHandoff(extract, "/downloads/setup.exe", path);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "kept the existing installer token");
  EXPECT_EQ(calls, 0);
  ::unlink(path.c_str());

  auto saved = SaveHandoff(extract, "/downloads/setup.exe", path);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(*saved, "saved the installer token (signature_tag)");
  EXPECT_EQ(Get(), R"({"schema_version":1,"token":")" + kToken + R"(","source":"signature_tag"})" "\n");
  // Also shows that the temporary file is gone after the rename.
  EXPECT_EQ(Files(), std::vector<std::string>{"installer_token.json"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // WriteFile passes no mode, so these permissions come from the atomic writer.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read_back = ReadHandoff(path);
  ASSERT_TRUE(read_back.ok());
  EXPECT_EQ((*read_back)->token, kToken);
}

TEST_F(HandoffTest, VerbOutcomes) {
  // `extracted` is what the fake extractor answers, `out` and `err` are the exact texts expected
  // on the two streams, and `file` says whether a token file must exist afterwards.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Result<mivo::InstallerToken> extracted;
    std::string out, err;
    bool file;
  };
  const std::string installer = dir + "/setup.exe";
  const Case cases[] = {
      {"one argument", {installer}, mivo::InstallerToken{}, "", "usage: --attribution-handoff <installer> <token file>\n",
       false},
      {"three arguments", {installer, path, "x"}, mivo::InstallerToken{}, "",
       "usage: --attribution-handoff <installer> <token file>\n", false},
      {"no token", {installer, path}, mivo::StatusError(MIVO_NOT_FOUND), "the installer carries no token\n", "", false},
      {"library failure", {installer, path}, Wrap(mivo::StatusError(MIVO_INTERNAL), "read token"), "",
       "attribution handoff: read token: mivo: internal\n", false},
      {"file name token", {installer, path},
       mivo::InstallerToken{.schema_version = 1, .token = kToken, .source = MIVO_SOURCE_INSTALLER_FILENAME},
       "saved the installer token (installer_filename)\n", "", true},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    int calls = 0;
    TokenExtractor extract = [&](const std::string&) {
      ++calls;
      return c.extracted;
    };
    // open_memstream sets the buffer and its length when the stream is flushed or closed, so both
    // are read only after fclose. The buffers belong to the caller and are released with free.
    char* out_buf = nullptr;
    char* err_buf = nullptr;
    std::size_t out_len = 0, err_len = 0;
    std::FILE* out = ::open_memstream(&out_buf, &out_len);
    std::FILE* err = ::open_memstream(&err_buf, &err_len);
    AttributionHandoff(extract, c.args, out, err);
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(std::string(out_buf, out_len), c.out) << c.name;
    EXPECT_EQ(std::string(err_buf, err_len), c.err) << c.name;
    std::free(out_buf);
    std::free(err_buf);
    // A wrong argument count has to be refused before the installer is touched, so the extractor
    // runs only with two arguments.
    EXPECT_EQ(calls, c.args.size() == 2 ? 1 : 0) << c.name;
    EXPECT_EQ(::access(path.c_str(), F_OK) == 0, c.file) << c.name;
  }
}

// A writer killed between its write and its rename leaves the old file (or
// none) and at most a stray temporary file, never a partial target.
TEST_F(HandoffTest, CrashBeforeRenameLeavesOldFileOrNone) {
  // The second round starts with no target at all, where the kill must not leave a new one behind.
  for (bool had_old : {true, false}) {
    // The shell's "*" skips names that start with a dot, so stray temporary files need their own
    // pattern.
    std::system(("rm -f '" + dir + "'/*  '" + dir + "'/.installer_token-*").c_str());
    if (had_old) Put("old");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The hook is set in the child only, so the parent's later writes run without it. Returning
      // an empty Error lets the other steps go ahead, and the kill arrives at the rename step,
      // when the data is written but not yet in place.
      platform::SetAtomicFaultHookForTest([](platform::AtomicStep step) {
        if (step == platform::AtomicStep::kRename) ::kill(::getpid(), SIGKILL);
        return Error();
      });
      Error err = WriteFile(path, ".installer_token-*", std::string(100000, 'n'));
      // Reached only if the kill did not happen; the child then exits normally and the WIFSIGNALED
      // check below fails. _exit keeps the child from running the test program's own exit
      // handlers.
      _exit(err ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    std::vector<std::string> files = Files();
    std::size_t strays = 0;
    for (const auto& f : files) {
      if (f.starts_with(".installer_token-")) ++strays;
    }
    EXPECT_LE(strays, 1u);
    if (had_old) {
      EXPECT_EQ(Get(), "old");
    } else {
      EXPECT_EQ(::access(path.c_str(), F_OK), -1);
    }
  }
  // Without a crash the new content replaces the old and nothing else is left.
  Put("old");
  // WriteFile returns an Error, which is false on success.
  ASSERT_FALSE(WriteFile(path, ".installer_token-*", "new"));
  EXPECT_EQ(Get(), "new");
}

}  // namespace
}  // namespace norvale::attribution
