// norvale-network as a real process. The whole test runs in a network
// namespace of its own: a veth aliased "Ethernet 3" is the physical adapter and
// a second veth aliased "Norvale MASQUE" holds the two half-default routes, as a
// running tunnel would. Behind each veth a peer namespace serves HTTPS on the
// same address, so the fixture that answers tells which path a download took.
// The program runs as root, or as uid 65534 through setpriv.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/https/replies.h"
#include "testing/https/test_server.h"
#include "testing/netns/netns.h"
#include "testing/runner/staged_program.h"

namespace norvale::nethelper {
namespace {

namespace fs = std::filesystem;
namespace ns = testing::netns;
using testing::Gate;
using testing::TestServer;

constexpr char kTarget[] = "198.51.100.10";
// The same value as kMaxDownload, written out as 536870912 bytes; a change to the helper's limit
// must be made here too.
constexpr std::size_t kCap = std::size_t{512} << 20;
// The helper's kUsage with the newline that Main prints after an error.
const char kUsageLine[] = "usage: norvale-network fetch --url HTTPS_URL --output PATH\n";

// The holder owns the read end of the pipe until Wait closes it and reaps the process.
struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output and error, in one pipe
};

// A code of -1 means that the process did not exit by itself, for instance because a signal ended
// it.
struct Outcome {
  int code = -1;
  std::string output;
};

// Namespaces, servers and the staged program are made once for the suite and held in static
// pointers. Tests therefore share the servers' request logs and compare counts taken before and
// after, while TearDown clears the files between them.
class HelperProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first, because the links and routes below are added to whatever namespace the process
    // is in. A true Error is a failure, hence ASSERT_FALSE throughout.
    ASSERT_FALSE(ns::PrepareOwnNamespace()) << "must run in its own network namespace";
    auto phys = ns::PeerNamespace::Create();
    auto tun = ns::PeerNamespace::Create();
    ASSERT_TRUE(phys.ok() && tun.ok());
    phys_peer_ = std::move(*phys).release();
    tunnel_peer_ = std::move(*tun).release();
    ASSERT_FALSE(ns::AddVeth("nvphys0", "10.77.0.2/24", *phys_peer_, "nvlan0", "10.77.0.1/24"));
    ASSERT_FALSE(ns::SetAlias("nvphys0", "Ethernet 3"));
    ASSERT_FALSE(ns::AddVeth("nvtun0", "10.88.0.2/24", *tunnel_peer_, "nvexit0", "10.88.0.1/24"));
    ASSERT_FALSE(ns::SetAlias("nvtun0", "Norvale MASQUE"));
    for (auto* peer : {phys_peer_, tunnel_peer_}) {
      ASSERT_FALSE(peer->Ip({"addr", "add", std::string(kTarget) + "/32", "dev", "lo"}));
    }
    ASSERT_FALSE(ns::Ip({"route", "add", "default", "via", "10.77.0.1", "dev", "nvphys0", "metric", "100"}));
    ASSERT_FALSE(ns::Ip({"route", "add", "0.0.0.0/1", "dev", "nvtun0"}));
    ASSERT_FALSE(ns::Ip({"route", "add", "128.0.0.0/1", "dev", "nvtun0"}));
    // Started inside the peer's Run so that the listening socket belongs to that namespace, the
    // place where the address was added.
    ASSERT_FALSE(phys_peer_->Run([] { phys_server_ = TestServer::Start({.bind_address = kTarget}).release(); }));
    ASSERT_FALSE(tunnel_peer_->Run([] { tunnel_server_ = TestServer::Start({.bind_address = kTarget}).release(); }));
    // Both fixtures share the process's CA; the program trusts it through its test build.
    char tmpl[] = "/tmp/nethelper-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = new fs::path(tmpl);
    // mkdtemp makes the folder 0700; the run as uid 65534 must be able to pass through it.
    fs::permissions(*root_, fs::perms(0755));
    fs::create_directories(DataDir());
    std::ofstream(*root_ / "ca.pem") << phys_server_->ca_pem();
    // The physical adapter's DNS list falls back to resolv.conf: one the
    // children see in a mount namespace of their own.
    std::ofstream(*root_ / "resolv.conf") << "nameserver 10.77.0.1\n";
    fs::create_directories(*root_ / "out");
    // Open to everyone, so that folder permissions are not what stops the unprivileged run.
    fs::permissions(*root_ / "out", fs::perms(0777));
    // Where uid 65534 can start it, wherever the build tree is.
    program_ = new testing::StagedProgram(NORVALE_NETWORK_PROGRAM);
    ASSERT_TRUE(program_->ok()) << program_->error();
  }

  // Servers go before the namespaces they listen in. Set-up may have stopped at a failed
  // assertion, so the pointers can still be null here.
  static void TearDownTestSuite() {
    for (TestServer* s : {phys_server_, tunnel_server_}) {
      if (s) s->Stop();
      delete s;
    }
    delete phys_peer_;
    delete tunnel_peer_;
    if (root_) fs::remove_all(*root_);
    delete root_;
    delete program_;
  }

  // Leaves the next test without a saved state or output; removing a state file that was never
  // written is no error.
  void TearDown() override {
    fs::remove(DataDir() / "state.json");
    for (const auto& e : fs::directory_iterator(*root_ / "out")) fs::remove(e.path());
  }

  static fs::path DataDir() { return *root_ / "ProgramData" / "Norvale"; }
  static fs::path Output() { return *root_ / "out" / "file.bin"; }
  // Carries the physical side's port. The tunnel's server has a port of its own, so a test that
  // expects the tunnel must ask that server for the address.
  static std::string URL(std::string_view path) { return phys_server_->URL(path); }

  // Any uid other than 0 selects setpriv with the fixed 65534; the number itself is not passed on.
  // A failed pipe gives a Child with both fields at -1.
  static Child Spawn(const std::vector<std::string>& args, uid_t uid = 0) {
    int fds[2];
    // Close-on-exec drops the child's original pipe ends at execv, while the copies dup2 puts on 1
    // and 2 stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    std::vector<std::string> argv;
    if (uid != 0) {
      for (const char* a : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) argv.push_back(a);
    }
    argv.push_back(program_->path());
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv, which must not change from here until execv.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string root = root_->string();
    const std::string ca = (*root_ / "ca.pem").string();
    const std::string resolv = (*root_ / "resolv.conf").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::setenv("NORVALE_PLATFORM_ROOT", root.c_str(), 1);
      ::setenv("NORVALE_TEST_CA_FILE", ca.c_str(), 1);
      ::setenv("NORVALE_TEST", "1", 1);
      // The mounts are made private first so that the bind over resolv.conf does not spread to the
      // parent. This happens before setpriv gives up root, which mounting needs. Exit codes 120
      // and 127 tell a failed mount and a failed exec from the helper's own 0 and 1.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(120);
      }
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its write end by now; otherwise Wait would never see the end of the
    // output.
    return Child{pid, fds[0]};
  }

  // Reads to the end of the pipe before waiting for the exit. The other way round, a child that
  // filled the pipe would block on its write while the parent waited for it.
  static Outcome Wait(Child c) {
    Outcome o;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(c.out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      o.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c.out);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }

  static Outcome RunHelper(const std::vector<std::string>& args, uid_t uid = 0) { return Wait(Spawn(args, uid)); }

  // Matches the prefix alone, so a temporary file is found whatever its random part is.
  static std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(*root_ / "out")) {
      if (e.path().filename().string().starts_with(".download-")) out.push_back(e.path().filename().string());
    }
    return out;
  }

  static inline ns::PeerNamespace* phys_peer_ = nullptr;
  static inline ns::PeerNamespace* tunnel_peer_ = nullptr;
  static inline TestServer* phys_server_ = nullptr;
  static inline TestServer* tunnel_server_ = nullptr;
  static inline fs::path* root_ = nullptr;
  static inline testing::StagedProgram* program_ = nullptr;
};

// Returns the 32 raw bytes, not hex. The read that meets the end of the file fails, yet gcount
// still gives what it delivered, so a short last piece is hashed as well.
std::string Sha256Of(const fs::path& p) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The digest of the fixture's pattern body of `n` bytes, computed in pieces.
std::string PatternSha256(std::size_t n) {
  // Hashing one block over and over equals hashing the body only while the pattern repeats evenly
  // within the block's 1040000 bytes. For the 512 MiB cap the loop takes 516 whole blocks and a
  // last piece of 230912 bytes.
  const std::string block = testing::PatternBody(26 * 40000);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (std::size_t done = 0; done < n;) {
    std::size_t take = std::min(block.size(), n - done);
    EVP_DigestUpdate(md, block.data(), take);
    done += take;
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(HelperProcessTest, NonAdministratorIsRefusedBeforeTheStateIsRead) {
  phys_server_->Handle("/f", testing::Reply(200, "payload"));
  // A state that cannot be read: the privilege check must come first.
  std::ofstream(DataDir() / "state.json") << "{not json";
  // Taken after the handler is set and before either run, so the comparison at the end covers
  // both.
  const std::size_t before = phys_server_->Requests().size() + tunnel_server_->Requests().size();
  const std::vector<std::string> args = {"fetch", "--url", URL("/f"), "--output", Output().string()};

  Outcome nobody = RunHelper(args, 65534);
  EXPECT_EQ(nobody.code, 1);
  EXPECT_EQ(nobody.output, "network helper requires administrator privileges\n");

  // The same command as root gets past the privilege check and fails on the state. This shows that
  // the file really is unreadable, and so that the first run stopped earlier.
  Outcome admin = RunHelper(args);
  EXPECT_EQ(admin.code, 1);
  EXPECT_TRUE(admin.output.starts_with("read network policy: ")) << admin.output;

  EXPECT_EQ(phys_server_->Requests().size() + tunnel_server_->Requests().size(), before);
  EXPECT_FALSE(fs::exists(Output()));
}

TEST_F(HelperProcessTest, CommandLineAndStatusFailures) {
  const std::string out = Output().string();
  // Option errors show up twice in the output: the parser writes its message and this list, then
  // Main prints the returned error. Asking for help gives the list and one error line.
  const std::string usage_of_fetch =
      "Usage of fetch:\n  -output string\n    \tdestination file\n  -url string\n    \tHTTPS address\n";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, kUsageLine},
      {{"get", "--url", URL("/f"), "--output", out}, kUsageLine},
      {{"fetch", "--url", "http://198.51.100.10/f", "--output", out}, "HTTPS URL and output file are required\n"},
      {{"fetch", "-url=" + URL("/f") + "#top", "-output=" + out}, "HTTPS URL and output file are required\n"},
      {{"fetch", "-h"}, usage_of_fetch + "flag: help requested\n"},
      {{"fetch", "--colour"}, "flag provided but not defined: -colour\n" + usage_of_fetch +
                                  "flag provided but not defined: -colour\n"},
      {{"fetch", "--url", URL("/absent"), "--output", out}, "download HTTP status: 404 Not Found\n"},
  };
  // Both streams share a pipe, so the comparison also fixes their order; Run flushes the parser's
  // text before Main writes. The 404 case leaves no temporary file because one is created only for
  // status 200.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunHelper(c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.output, c.want);
    EXPECT_FALSE(fs::exists(Output()));
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(HelperProcessTest, BypassSettingChoosesThePath) {
  for (TestServer* s : {phys_server_, tunnel_server_}) s->Handle("/route", testing::Reply(200, "routed"));
  struct Case {
    const char* state;  // empty: no saved state
    TestServer* expect;
    const char* source;
  };
  // With no saved state the helper behaves as with appBypass true: the default is the physical
  // adapter.
  const Case cases[] = {
      {"", phys_server_, "10.77.0.2"},
      {R"({"appBypass":true})", phys_server_, "10.77.0.2"},
      {R"({"appBypass":false})", tunnel_server_, "10.88.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // The previous case's state must go, or the case without one would read it.
    fs::remove(DataDir() / "state.json");
    if (*c.state) std::ofstream(DataDir() / "state.json") << c.state;
    const std::size_t phys_before = phys_server_->Requests().size();
    const std::size_t tun_before = tunnel_server_->Requests().size();
    // Each fixture listens on its own port: only the expected path reaches it.
    Outcome o = RunHelper({"fetch", "--url", c.expect->URL("/route"), "--output", Output().string()});
    ASSERT_EQ(o.code, 0) << o.output;
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(ReadAll(Output()), "routed");
    TestServer* other = c.expect == phys_server_ ? tunnel_server_ : phys_server_;
    auto got = c.expect->Requests();
    ASSERT_EQ(got.size(), (c.expect == phys_server_ ? phys_before : tun_before) + 1);
    EXPECT_EQ(got.back().peer, c.source);
    EXPECT_EQ(other->Requests().size(), other == phys_server_ ? phys_before : tun_before);
    struct stat st{};
    ASSERT_EQ(::stat(Output().c_str(), &st), 0);
    // The temporary file is created 0600 and the rename keeps its mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// 536870912 bytes are accepted and 536870913 refused, the second without leaving an output or a
// temporary file.
TEST_F(HelperProcessTest, SizeCapIsInclusive) {
  phys_server_->Handle("/cap", testing::ReplySized(kCap));
  phys_server_->Handle("/over", testing::ReplySized(kCap + 1));
  Outcome at = RunHelper({"fetch", "--url", URL("/cap"), "--output", Output().string()});
  ASSERT_EQ(at.code, 0) << at.output;
  EXPECT_EQ(fs::file_size(Output()), kCap);
  // Compared inside EXPECT_TRUE, so a mismatch does not print the raw digest bytes.
  EXPECT_TRUE(Sha256Of(Output()) == PatternSha256(kCap));
  // Without this the first download would still be there when the refused one is checked.
  fs::remove(Output());

  Outcome over = RunHelper({"fetch", "--url", URL("/over"), "--output", Output().string()});
  EXPECT_EQ(over.code, 1);
  EXPECT_EQ(over.output, "download exceeds 512 MiB\n");
  EXPECT_FALSE(fs::exists(Output()));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(HelperProcessTest, ExistingOutputKeepsItsContentUntilTheNewOneIsComplete) {
  std::ofstream(Output()) << "old content";
  auto gate = std::make_shared<Gate>();
  // The reply stops after 4000 of its 100000 bytes until the gate opens, which holds the helper in
  // mid-download.
  phys_server_->Handle("/slow", testing::ReplyStalled(100000, 4000, gate));
  Child child = Spawn({"fetch", "--url", URL("/slow"), "--output", Output().string()});
  bool partial = false;
  // Up to 2000 tries 5 ms apart, so about ten seconds before the test gives up.
  for (int i = 0; i < 2000 && !partial; ++i) {
    auto temps = Leftovers();
    partial = temps.size() == 1 && fs::file_size(*root_ / "out" / temps[0]) == 4000;
    if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An expectation rather than an assertion: the test must go on to open the gate and collect the
  // child even when this fails.
  EXPECT_TRUE(partial);
  EXPECT_EQ(ReadAll(Output()), "old content");
  // Must come before Wait, which would otherwise sit on a pipe that the stalled child keeps open.
  gate->Open();
  Outcome o = Wait(child);
  ASSERT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(ReadAll(Output()), testing::PatternBody(100000));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(HelperProcessTest, RedirectToPlainHttpIsRefused) {
  phys_server_->Handle("/hop", testing::ReplyRedirect(302, "http://198.51.100.10:" +
                                                               std::to_string(phys_server_->port()) + "/f"));
  const std::size_t before = phys_server_->Requests().size();
  Outcome o = RunHelper({"fetch", "--url", URL("/hop"), "--output", Output().string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.output.find("redirect must use HTTPS"), std::string::npos) << o.output;
  // One request more means that the first hop was fetched and the plain address was not followed
  // to this server.
  EXPECT_EQ(phys_server_->Requests().size(), before + 1);
  EXPECT_FALSE(fs::exists(Output()));
}

}  // namespace
}  // namespace norvale::nethelper
