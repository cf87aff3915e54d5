// The network helper in process: its command line and refusals, the choice of
// route, and the download into a temporary file against a local HTTPS fixture,
// with the 15-minute deadline on a fake clock.
#include "cmd/network/helper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "cmd/network/options.h"
#include "platform/fs/atomic_file.h"
#include "testing/https/loopback_network.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace norvale::nethelper {
namespace {

namespace fs = std::filesystem;
using testing::Gate;
using testing::LoopbackNetwork;
using testing::Reply;
using testing::ReplyRedirect;
using testing::ReplySized;
using testing::ReplyStalled;
using testing::TestServer;

// A file that cannot be opened reads as an empty string, so comparing with expected content also
// fails when the file is missing.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks at the folder itself and not below it, and counts any kind of entry that has the prefix.
std::vector<std::string> DownloadTemps(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(kTempPrefix)) out.push_back(name);
  }
  return out;
}

// Polls (real time, bounded) until `pred` holds; for waiting on another thread.
template <typename Pred>
bool WaitUntil(Pred pred) {
  // At most 2000 pauses of 5 ms, about ten seconds, then one last look at the condition.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Each test gets a server, folder and environment of its own. The environment's functions read the
// fixture's fields at call time, so a test can change the privilege or the state between two runs.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nethelper-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // An unnamed file that disappears when closed; it stands in for standard error as the parser's
    // output.
    parser_out_ = std::tmpfile();
    env_.is_administrator = [this]() -> Result<bool> { return admin_; };
    env_.load_state = [this]() -> Result<store::Persistent> {
      // Counted before the outcome is chosen, so a failed read counts as a read too.
      ++state_reads_;
      if (state_error_) return state_error_;
      return state_;
    };
    LoopbackNetwork net = net_;
    env_.via.fetch = [this, net](const Context&, bool bound) -> Result<network::Transport> {
      // Keeps the route the helper asked for; the transport handed back is the loopback one in
      // either case.
      bound_.push_back(bound);
      return net.transport();
    };
    env_.via.test_ca_pem = server_->ca_pem();
    env_.parser_output = parser_out_;
  }
  // The server is stopped before the folder is removed.
  void TearDown() override {
    server_->Stop();
    std::fclose(parser_out_);
    fs::remove_all(dir_);
  }

  // Goes back to the start, so it returns all that the parser has written in this test. The flush
  // pushes out buffered text before the position moves.
  std::string ParserOutput() {
    std::fflush(parser_out_);
    std::rewind(parser_out_);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, parser_out_)) out.append(buf, n);
    return out;
  }

  // Goes through Run and not Download, so the privilege, option and state steps are part of each
  // test that uses it.
  Error Fetch(const std::string& url, const Context& ctx = Context::Background()) {
    return nethelper::Run(ctx, {"fetch", "--url", url, "--output", Output().string()}, env_);
  }
  fs::path Output() const { return dir_ / "file.bin"; }

  std::unique_ptr<TestServer> server_ = TestServer::Start();
  LoopbackNetwork net_;
  Environment env_;
  fs::path dir_;
  std::FILE* parser_out_ = nullptr;
  Result<bool> admin_ = true;
  store::Persistent state_;
  Error state_error_;
  int state_reads_ = 0;
  // One entry for each transport requested; empty means that no run got as far as the network.
  std::vector<bool> bound_;
};

TEST(FetchOptionsTest, Spellings) {
  struct Case {
    std::vector<std::string> args;
    std::string url, output, error;
  };
  // A value starts after the first equals sign, so "--url=a=b" gives "a=b", and "-output=" is a
  // valid empty value. Of a repeated option the last one counts.
  const Case cases[] = {
      {{"-url", "u", "-output", "o"}, "u", "o", ""},
      {{"--url", "u", "--output", "o"}, "u", "o", ""},
      {{"-url=u", "--output=o"}, "u", "o", ""},
      {{"--url=a=b", "-output="}, "a=b", "", ""},
      {{"-url", "u", "rest", "-bogus"}, "u", "", ""},  // options end at the first non-option
      {{"-url", "u", "--", "-bogus"}, "u", "", ""},
      {{"-url", "1", "-url", "2"}, "2", "", ""},
      {{"-bogus", "x"}, "", "", "flag provided but not defined: -bogus"},
      {{"--out=o"}, "", "", "flag provided but not defined: -out"},
      {{"-url"}, "", "", "flag needs an argument: -url"},
      {{"---url", "u"}, "", "", "bad flag syntax: ---url"},
      {{"-=u"}, "", "", "bad flag syntax: -=u"},
      {{"-h"}, "", "", "flag: help requested"},
      {{"--help"}, "", "", "flag: help requested"},
  };
  for (const Case& c : cases) {
    ParseOutcome p = ParseFetchOptions(c.args);
    EXPECT_EQ(p.error.text(), c.error) << ::testing::PrintToString(c.args);
    // On an error only the text and the message are checked; the options hold no promised value
    // then.
    if (c.error.empty()) {
      EXPECT_EQ(p.options.url, c.url) << ::testing::PrintToString(c.args);
      EXPECT_EQ(p.options.output, c.output) << ::testing::PrintToString(c.args);
      EXPECT_EQ(p.message, "");
    } else if (Is(p.error, ErrHelp)) {
      // A request for help prints the option list alone, while other errors put their own line
      // above it.
      EXPECT_EQ(p.message, FetchUsage());
    } else {
      EXPECT_EQ(p.message, c.error + "\n" + FetchUsage());
    }
  }
}

TEST_F(HelperTest, RefusalsComeBeforeAnyNetworkWork) {
  server_->Handle("/f", Reply(200, "x"));
  const std::string good = server_->URL("/f");
  struct Case {
    const char* name;
    // Three outcomes are needed: the query fails, says no or says yes. A set value takes the place
    // of the bool below.
    std::optional<Error> admin_failure;
    bool admin;
    std::vector<std::string> args;
    Error state_error;
    std::string want;
    bool reads_state;
  };
  const std::string out = Output().string();
  // The cases follow the order of checks in Run: privilege, command word, options, address and
  // output, saved state. Only the last one reaches the state, so it alone expects a read.
  const Case cases[] = {
      {"query fails", Error::New("token query failed"), true, {"fetch", "-url", good, "-output", out}, {},
       "check administrator privileges: token query failed", false},
      {"not an administrator", std::nullopt, false, {"fetch", "-url", good, "-output", out}, {},
       "network helper requires administrator privileges", false},
      {"no command", std::nullopt, true, {}, {}, std::string(kUsage), false},
      {"other command", std::nullopt, true, {"get", "-url", good, "-output", out}, {}, std::string(kUsage), false},
      {"options first", std::nullopt, true, {"-url", good, "fetch"}, {}, std::string(kUsage), false},
      {"http", std::nullopt, true, {"fetch", "-url", "http://127.0.0.1/f", "-output", out}, {},
       "HTTPS URL and output file are required", false},
      {"user part", std::nullopt, true, {"fetch", "-url", "https://u@127.0.0.1/f", "-output", out}, {},
       "HTTPS URL and output file are required", false},
      {"fragment", std::nullopt, true, {"fetch", "-url", good + "#x", "-output", out}, {},
       "HTTPS URL and output file are required", false},
      {"no output", std::nullopt, true, {"fetch", "-url", good}, {}, "HTTPS URL and output file are required", false},
      {"empty output", std::nullopt, true, {"fetch", "-url", good, "-output="}, {},
       "HTTPS URL and output file are required", false},
      {"unknown option", std::nullopt, true, {"fetch", "-x"}, {}, "flag provided but not defined: -x", false},
      {"state unreadable", std::nullopt, true, {"fetch", "-url", good, "-output", out},
       Error::New("state.json: bad JSON"), "read network policy: state.json: bad JSON", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.admin_failure) {
      admin_ = *c.admin_failure;
    } else {
      admin_ = c.admin;
    }
    state_error_ = c.state_error;
    // Reset for each case, so the count below belongs to one run.
    state_reads_ = 0;
    EXPECT_EQ(nethelper::Run(Context::Background(), c.args, env_).text(), c.want);
    EXPECT_EQ(state_reads_, c.reads_state ? 1 : 0);
  }
  // Checked once after all the cases: no transport was requested, no request arrived and no file
  // was made.
  EXPECT_TRUE(bound_.empty());
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_FALSE(fs::exists(Output()));
  EXPECT_TRUE(DownloadTemps(dir_).empty());
}

TEST_F(HelperTest, ParseFailurePrintsTheParsersMessageAndOptions) {
  EXPECT_EQ(nethelper::Run(Context::Background(), {"fetch", "--nope"}, env_).text(), "flag provided but not defined: -nope");
  // The parser's stream gets the message and the option list, while Run returns just the error.
  EXPECT_EQ(ParserOutput(), "flag provided but not defined: -nope\n" + FetchUsage());
}

TEST_F(HelperTest, BypassSettingChoosesTheRoute) {
  server_->Handle("/f", Reply(200, "payload"));
  for (bool bypass : {true, false}) {
    state_.settings.app_bypass = bypass;
    // Emptied each time round, so the comparison also shows that one download asks for one
    // transport.
    bound_.clear();
    ASSERT_FALSE(Fetch(server_->URL("/f")));
    EXPECT_EQ(bound_, std::vector<bool>{bypass});
  }
  // The second pass replaced the first one's output, so an existing file does not stop a download.
  EXPECT_EQ(ReadAll(Output()), "payload");
  struct stat st{};
  ASSERT_EQ(::stat(Output().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(DownloadTemps(dir_).empty());
}

TEST_F(HelperTest, FailedDownloadsLeaveNothing) {
  server_->Handle("/plain", ReplyRedirect(302, "http://127.0.0.1:1/f"));
  server_->Handle("/short", testing::ReplyCutShort(1000, 10));
  struct Case {
    const char* path;
    std::string want;  // a prefix of the error
  };
  // The last case accepts any error text: what matters is that a body which ends early leaves
  // neither output nor temporary file.
  const Case cases[] = {
      {"/missing", "download HTTP status: 404 Not Found"},
      {"/plain", "redirect must use HTTPS"},
      {"/short", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = Fetch(server_->URL(c.path));
    ASSERT_TRUE(err);
    if (!c.want.empty()) {
      EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
    }
    EXPECT_FALSE(fs::exists(Output()));
    EXPECT_TRUE(DownloadTemps(dir_).empty());
  }
  // The whole text this time: nothing may be added before or after the status.
  EXPECT_EQ(Fetch(server_->URL("/missing")).text(), "download HTTP status: 404 Not Found");
}

TEST_F(HelperTest, MissingOutputFolderIsReported) {
  server_->Handle("/f", Reply(200, "payload"));
  // The clean-up of old files passes over a folder it cannot open, so the error comes from
  // TempFile::Create. The failure there is not EEXIST, so it returns at once instead of trying
  // another name.
  Error err = nethelper::Run(Context::Background(),
                  {"fetch", "-url", server_->URL("/f"), "-output", (dir_ / "no" / "file").string()}, env_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("create temporary file"), std::string::npos) << err.text();
}

TEST_F(HelperTest, ExistingOutputIsReplacedOnlyWhenComplete) {
  { std::ofstream(Output()) << "old"; }
  auto gate = std::make_shared<Gate>();
  server_->Handle("/f", ReplyStalled(4096, 1000, gate));
  // Written by the download thread and read here only after the join.
  Error err;
  std::thread t([&] { err = Fetch(server_->URL("/f")); });
  ASSERT_TRUE(WaitUntil([&] {
    auto temps = DownloadTemps(dir_);
    // Exactly 1000 bytes on disk means that the first part has been written and the helper is
    // waiting for the rest.
    return temps.size() == 1 && fs::file_size(dir_ / temps[0]) == 1000;
  }));
  EXPECT_EQ(ReadAll(Output()), "old");
  gate->Open();
  t.join();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadAll(Output()), testing::PatternBody(4096));
  EXPECT_TRUE(DownloadTemps(dir_).empty());
}

// A run removes the temporary files that killed runs left in the output's
// folder: only names the helper makes, and only files no running helper holds
// (a running helper keeps its file locked while it writes).
TEST_F(HelperTest, StaleTemporaryFilesOfEarlierRunsAreRemoved) {
  // A helper still downloading into the same folder.
  auto gate = std::make_shared<Gate>();
  server_->Handle("/slow", ReplyStalled(4096, 1000, gate));
  Error slow_err;
  std::thread slow([&] { slow_err = Fetch(server_->URL("/slow")); });
  ASSERT_TRUE(WaitUntil([&] { return DownloadTemps(dir_).size() == 1; }));
  // Noted while it is the only temporary file, before the test adds its own.
  const std::string running = DownloadTemps(dir_)[0];

  // Another helper's file, held by its lock.
  const std::string held = ".download-00112233445566ff";
  { std::ofstream(dir_ / held) << "partial"; }
  // flock ties the lock to this open file, not to the process. The clean-up opens the file anew,
  // so it meets the lock even though it runs in the same process.
  const int held_fd = ::open((dir_ / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);
  fs::create_directory(dir_ / "elsewhere");
  { std::ofstream(dir_ / "elsewhere" / "keep") << "x"; }
  enum class Kind { kFile, kFolder, kLink };
  // The first two names fit: the prefix and 16 lower-case hex digits. The next four fail on upper
  // case, a 17th digit, letters outside hex and text before the prefix. The last two have good
  // names, but one is a folder and the other a link, which O_NOFOLLOW refuses to open.
  const struct {
    const char* name;
    Kind kind;
    bool kept;
  } cases[] = {
      {.name = ".download-0123456789abcdef", .kind = Kind::kFile, .kept = false},
      {.name = ".download-fedcba9876543210", .kind = Kind::kFile, .kept = false},
      {.name = ".download-0123456789ABCDEF", .kind = Kind::kFile, .kept = true},
      {.name = ".download-0123456789abcdef0", .kind = Kind::kFile, .kept = true},
      {.name = ".download-notours", .kind = Kind::kFile, .kept = true},
      {.name = "file.download-0123456789abcdef", .kind = Kind::kFile, .kept = true},
      {.name = ".download-aaaaaaaaaaaaaaaa", .kind = Kind::kFolder, .kept = true},
      {.name = ".download-bbbbbbbbbbbbbbbb", .kind = Kind::kLink, .kept = true},
  };
  for (const auto& c : cases) {
    const fs::path at = dir_ / c.name;
    switch (c.kind) {
      case Kind::kFile: {
        // The braces close the stream before the next case, so the text is on disk and no
        // descriptor is left open.
        std::ofstream out(at);
        out << "left by a killed run";
        break;
      }
      case Kind::kFolder:
        fs::create_directory(at);
        break;
      case Kind::kLink:
        // The link leads to a real file, so a clean-up that followed it would have something to
        // damage.
        fs::create_symlink(dir_ / "elsewhere" / "keep", at);
        break;
    }
  }

  server_->Handle("/f", Reply(200, "payload"));
  // Writes another output name in the same folder: the clean-up goes by folder, not by output.
  const Error err = nethelper::Run(Context::Background(),
                                   {"fetch", "--url", server_->URL("/f"), "--output", (dir_ / "other.bin").string()},
                                   env_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadAll(dir_ / "other.bin"), "payload");
  for (const auto& c : cases) {
    // symlink_status looks at the link itself; plain exists would ask about its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / c.name)), c.kept) << c.name;
  }
  EXPECT_TRUE(fs::exists(dir_ / held));
  EXPECT_TRUE(fs::exists(dir_ / running));
  EXPECT_EQ(ReadAll(dir_ / "elsewhere" / "keep"), "x");

  gate->Open();
  slow.join();
  ASSERT_FALSE(slow_err) << slow_err.text();
  // The slow download finishes after the other run's clean-up, which shows that its temporary file
  // was still there to be renamed.
  EXPECT_EQ(ReadAll(Output()), testing::PatternBody(4096));
  ::close(held_fd);
  // Released, the other helper's file is stale too.
  ASSERT_FALSE(Fetch(server_->URL("/f")));
  // Closing the descriptor gave up the lock, so the next run into the folder removes the file.
  EXPECT_FALSE(fs::exists(dir_ / held));
}

// The rename over the output is followed by a flush of its folder; a flush
// that fails does not fail the download, which has taken effect.
TEST_F(HelperTest, TheRenameIsFollowedByAFolderFlush) {
  server_->Handle("/f", Reply(200, "payload"));
  for (const Error& flush : {Error(), Error::Sys(EIO, "sync folder")}) {
    SCOPED_TRACE(flush.text());
    // The hook tests whether the output exists, so the file of the previous round must be gone for
    // that to prove the order.
    fs::remove(Output());
    std::vector<std::string> flushed;
    platform::SetFolderSyncHookForTest([&](const std::string& folder) {
      // A flush that came too early would add its words to the entry and break the comparison
      // below.
      flushed.push_back(folder + (fs::exists(Output()) ? "" : " before the rename"));
      return flush;
    });
    const Error err = Fetch(server_->URL("/f"));
    // The hook refers to locals of this loop pass and must be taken out before they go.
    platform::SetFolderSyncHookForTest(nullptr);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(ReadAll(Output()), "payload");
    // One flush, of the output's own folder, after the rename.
    EXPECT_EQ(flushed, std::vector<std::string>{dir_.string()});
  }
}

TEST_F(HelperTest, DownloadIsCutOffAfterFifteenMinutes) {
  FakeClock clock;
  { std::ofstream(Output()) << "old"; }
  auto gate = std::make_shared<Gate>();
  server_->Handle("/f", ReplyStalled(4096, 100, gate));
  Error err;
  // Atomic because this thread reads it while the download is still running; err itself has to
  // wait for the join.
  std::atomic<bool> done{false};
  std::thread t([&] {
    // The fake clock travels in the context, and Run's deadline is derived from that context.
    err = Fetch(server_->URL("/f"), Context::Background(clock));
    done = true;
  });
  // Run sets the deadline before it starts the download, so once the file exists the clock can
  // move without the start being missed.
  ASSERT_TRUE(WaitUntil([&] { return DownloadTemps(dir_).size() == 1; }));
  // Fake time now stands at 14 minutes 59 seconds; the next step of one second lands exactly on
  // the deadline.
  clock.Advance(kDeadline - std::chrono::seconds(1));
  EXPECT_FALSE(done.load());
  clock.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.text();
  // The rename was never reached, so the old output is untouched and the destructor has removed
  // the partial file.
  EXPECT_EQ(ReadAll(Output()), "old");
  EXPECT_TRUE(DownloadTemps(dir_).empty());
  // The server's reply is still held at the gate; it is let go before TearDown stops the server.
  gate->Open();
}

}  // namespace
}  // namespace norvale::nethelper
