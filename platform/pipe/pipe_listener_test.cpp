/*
 * Exercises a pipe listener over real Unix sockets in a throwaway folder: file modes, exclusive
 * hold of the name, refusal of unsuitable folders, and waits that end with their context. Where a
 * reply is needed, a helper thread runs EchoOnce as the server and is joined before the test ends.
 * Two tests need a separate process, one to be killed and one to run as another user. For these,
 * SpawnChild starts this same binary again, and PipeListenerChild.Run takes its role from an
 * environment variable.
 */
#include "platform/pipe/pipe_listener.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/root.h"
#include "testing/runner/prerequisite.h"

extern char** environ;

namespace norvale::platform {
namespace {

constexpr const char* kName = "Norvale.Service.v1";
constexpr const char* kChildMode = "NORVALE_PIPE_TEST_CHILD";

class TempRoot {
 public:
  TempRoot() {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array; the
    // folder it makes has mode 0700.
    char tmpl[] = "/tmp/norvale-pipe-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (p == nullptr) std::abort();
    path_ = p;
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Uses lstat so a symlink is reported as itself, and returns 0 when the path cannot be examined,
// which the tests read as the socket being gone.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Sends `text` on a fresh client connection and reads the server's reply until
// the server closes.
std::string RoundTrip(const std::string& root, const std::string& text) {
  auto conn = DialPipe(root, kName);
  if (!conn.ok()) return "dial: " + conn.error().text();
  auto ctx = Context::Background();
  auto sent = conn->Write(ctx, std::span<const char>(text.data(), text.size()));
  if (!sent.ok() || *sent != text.size()) return "short write";
  std::string got;
  char buf[256];
  for (;;) {
    auto n = conn->Read(ctx, buf);
    if (!n.ok()) return "read: " + n.error().text();
    if (*n == 0) return got;
    got.append(buf, *n);
  }
}

// Serves one echo connection: reads what the client sent (up to its half-close
// or a pause) and writes it back.
void EchoOnce(PipeListener& l, const Context& ctx = Context::Background()) {
  auto conn = l.Accept(ctx);
  if (!conn.ok()) return;
  // One Read of at most 256 bytes is echoed, so callers keep their messages short.
  char buf[256];
  auto n = conn->Read(ctx, buf);
  if (n.ok() && *n > 0) (void)conn->Write(ctx, std::span<const char>(buf, *n));
}

TEST(PipeListener, ServesWithTheRightModesAndPeer) {
  TempRoot root;
  auto l = PipeListener::Listen(root.path(), kName);
  ASSERT_TRUE(l.ok()) << l.error().text();
  const std::string dir = PipeDir(root.path());
  // The 07777 mask drops the file type: 0755 lets other users reach the socket but not add
  // entries, 0666 lets them connect, and 0600 keeps the lock file to its owner.
  EXPECT_EQ(ModeOf(dir) & 07777, 0755u);
  EXPECT_TRUE(S_ISSOCK(ModeOf(l->path())));
  EXPECT_EQ(ModeOf(l->path()) & 07777, 0666u);
  EXPECT_EQ(ModeOf(dir + "/" + kName + ".lock") & 07777, 0600u);

  std::thread server([&] { EchoOnce(*l); });
  auto conn = DialPipe(root.path(), kName);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto pid = conn->PeerPid();
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(*pid, ::getpid());
  auto ctx = Context::Background();
  ASSERT_TRUE(conn->Write(ctx, std::span<const char>("ping", 4)).ok());
  char buf[8];
  auto n = conn->Read(ctx, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping");
  server.join();
}

TEST(PipeListener, SecondServerFailsWhileTheFirstKeepsAnswering) {
  TempRoot root;
  auto first = PipeListener::Listen(root.path(), kName);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Both calls come from the same process, so the name has to be exclusive between listeners and
  // not merely between processes.
  auto second = PipeListener::Listen(root.path(), kName);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrPipeNameInUse)) << second.error().text();

  std::thread server([&] { EchoOnce(*first); });
  EXPECT_EQ(RoundTrip(root.path(), "still here"), "still here");
  server.join();

  // Closing removes the socket and frees the name for the next server.
  first->Close();
  EXPECT_EQ(ModeOf(PipePath(root.path(), kName)), 0u);
  EXPECT_TRUE(IsNotExist(DialPipe(root.path(), kName).error()));
  EXPECT_TRUE(PipeListener::Listen(root.path(), kName).ok());
}

// A name taken before listening keeps every other server off it until both
// the taker and the listener on it have let go.
TEST(PipeListener, ANameTakenEarlyIsHeldUntilTheLastHolderLetsGo) {
  TempRoot root;
  auto held = PipeName::Take(root.path(), kName);
  ASSERT_TRUE(held.ok()) << held.error().text();
  auto early = PipeName::Take(root.path(), kName);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(Is(early.error(), ErrPipeNameInUse)) << early.error().text();
  EXPECT_TRUE(Is(PipeListener::Listen(root.path(), kName).error(), ErrPipeNameInUse));

  // This overload listens under the name already held, whereas the call above with a root and a
  // name tries to take it afresh and is refused.
  auto listener = PipeListener::Listen(*held);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  std::thread server([&] { EchoOnce(*listener); });
  EXPECT_EQ(RoundTrip(root.path(), "on the held name"), "on the held name");
  server.join();

  // The listener gone, the taker still holds the name.
  listener->Close();
  EXPECT_EQ(ModeOf(PipePath(root.path(), kName)), 0u);
  EXPECT_TRUE(Is(PipeName::Take(root.path(), kName).error(), ErrPipeNameInUse));
  held->reset();
  EXPECT_TRUE(PipeName::Take(root.path(), kName).ok());
}

TEST(PipeListener, RefusesAnUnsafeFolder) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    const char* want;
  };
  const Case cases[] = {
      {.name = "symlink",
       .prepare = [](const std::string& dir) { ASSERT_EQ(::symlink("/tmp", dir.c_str()), 0); },
       .want = "is not a directory"},
      {.name = "plain file",
       .prepare = [](const std::string& dir) { ASSERT_GE(::creat(dir.c_str(), 0644), 0); },
       .want = "is not a directory"},
      {.name = "writable by others",
       .prepare =
           [](const std::string& dir) {
             ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
             // mkdir's mode is cut by the umask (0777 under 022 gives 0755), so the write bits are
             // set by a separate chmod.
             ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
           },
       .want = "is writable by others"},
      {.name = "foreign owner",
       .prepare =
           [](const std::string& dir) {
             ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
             if (::geteuid() == 0) {
               ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
             }
           },
       .want = "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "foreign owner" && ::geteuid() != 0) continue;
    TempRoot root;
    c.prepare(PipeDir(root.path()));
    auto l = PipeListener::Listen(root.path(), kName);
    ASSERT_FALSE(l.ok());
    EXPECT_NE(l.error().text().find(c.want), std::string::npos) << l.error().text();
  }
}

TEST(PipeListener, WaitsEndWithTheContext) {
  TempRoot root;
  auto l = PipeListener::Listen(root.path(), kName);
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may land before or during Accept; both orders must end with ErrCanceled.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto accepted = l->Accept(ctx);
  canceller.join();
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(Is(accepted.error(), ErrCanceled));

  // A read with nothing to read ends with the context's deadline on its clock.
  FakeClock clock;
  auto [limited, stop] = WithTimeout(Context::Background(clock), std::chrono::seconds(10));
  ScopedCancel stop_later(stop);
  // Nobody accepts this connection: the kernel completes the connect through the listen queue, so
  // the dial succeeds and no byte ever arrives for the Read.
  auto conn = DialPipe(root.path(), kName);
  ASSERT_TRUE(conn.ok());
  std::thread advance([&clock] {
    // The clock moves by the full ten seconds once a timer is waiting on it, so the deadline
    // passes without a real wait.
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::seconds(10));
  });
  char buf[4];
  auto n = conn->Read(limited, buf);
  advance.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), ErrDeadlineExceeded));
}

// Runs this test binary again with one child role; returns the child's pid, its
// standard input and its descriptor 3 (the child's report channel; its standard
// output stays the test's).
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};
Child SpawnChild(const std::string& mode, const std::string& root) {
  int to_child[2], from_child[2];
  // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0 and 3
  // survive. A write end kept by the child would stop its input from ever ending.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  // Descriptor 0 is filled first because to_child[0] may itself be number 3, which this step
  // overwrites.
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 3);
  std::string filter = "--gtest_filter=PipeListenerChild.Run";
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildMode) + "=" + mode);
  env_text.push_back(std::string(kPlatformRootVariable) + "=" + root);
  std::vector<char*> envp;
  // Pointers are taken once env_text is complete, since a growing vector moves its strings and
  // would leave earlier pointers dangling.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  Child c;
  if (::posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The parent has dropped the child's ends, so reading `out` returns 0 if the child dies before
  // reporting, instead of blocking.
  c.in = to_child[1];
  c.out = from_child[0];
  return c;
}

// Closes `in` before waiting, because a serving child leaves its read loop only at end of input;
// the opposite order would wait forever. Returns the raw wait status.
int WaitExit(Child& c) {
  ::close(c.in);
  ::close(c.out);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return status;
}

TEST(PipeListener, NextServerReplacesTheSocketOfAKilledOne) {
  TempRoot root;
  Child child = SpawnChild("serve", root.path());
  char ready[6] = {};
  ASSERT_EQ(::read(child.out, ready, 5), 5);
  ASSERT_STREQ(ready, "ready");
  // The child holds the name.
  ASSERT_TRUE(Is(PipeListener::Listen(root.path(), kName).error(), ErrPipeNameInUse));

  // SIGKILL cannot be caught, so the child runs no cleanup and its socket file stays while the
  // kernel closes its descriptors.
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  int status = WaitExit(child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(S_ISSOCK(ModeOf(PipePath(root.path(), kName))));  // left behind

  auto l = PipeListener::Listen(root.path(), kName);
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::thread server([&] { EchoOnce(*l); });
  EXPECT_EQ(RoundTrip(root.path(), "new server"), "new server");
  server.join();
}

TEST(PipeListener, InteractiveUserConnectsButCannotTakeTheName) {
  NORVALE_REQUIRE_ROOT("needs root to run a child as another user");
  TempRoot root;
  // mkdtemp's 0700 would stop uid 65534 at the root folder, before the modes under test come into
  // play.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  auto l = PipeListener::Listen(root.path(), kName);
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread server([&l, ctx = ctx] { EchoOnce(*l, ctx); });
  Child child = SpawnChild("intruder", root.path());
  int status = WaitExit(child);
  // Comes after the child has exited, so its round trip is not cut short, and frees a server still
  // waiting in Accept for the join.
  cancel();
  server.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged child's checks failed";
}

// The roles of the child processes above; does nothing in a normal run.
TEST(PipeListenerChild, Run) {
  const char* mode = std::getenv(kChildMode);
  if (mode == nullptr) GTEST_SKIP() << "runs only as a child of the tests above";
  auto root = PlatformRoot();
  ASSERT_TRUE(root.ok());
  if (std::string(mode) == "serve") {
    auto l = PipeListener::Listen(*root, kName);
    ASSERT_TRUE(l.ok()) << l.error().text();
    ASSERT_EQ(::write(3, "ready", 5), 5);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return;
  }
  ASSERT_EQ(std::string(mode), "intruder");
  // Groups go first and the uid last, because after setuid the process no longer has the right to
  // change its groups.
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setgid(65534), 0);
  ASSERT_EQ(::setuid(65534), 0);
  const std::string dir = PipeDir(*root);
  // The folder's 0755 and the lock's 0600 must each refuse this user with EACCES, yet the 0666
  // socket still lets it get its echo below.
  EXPECT_LT(::open((dir + "/planted").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_LT(::open((dir + "/" + kName + ".lock").c_str(), O_RDONLY | O_CLOEXEC), 0);
  EXPECT_EQ(errno, EACCES);
  auto second = PipeListener::Listen(*root, kName);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(RoundTrip(*root, "user"), "user");
}

}  // namespace
}  // namespace norvale::platform
