// The namespace's resolver configuration, in a network and mount namespace of
// this test's own (ctest runs it under "unshare -n -m"): where it may be
// changed, the tunnel's servers in force and the previous configuration back,
// also after the process that put the servers in force was killed.
#include "platform/iphelper/namespace_resolver.h"

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/iphelper/ip_helper.h"
#include "platform/iphelper/resolv_conf.h"
#include "testing/netns/resolver_file.h"

namespace norvale::iphelper {
namespace {

namespace fs = std::filesystem;
using norvale::testing::netns::ResolverFile;

constexpr char kBefore[] = "# the link's resolver\nnameserver 198.51.100.1\noptions timeout:1\n";
const std::vector<std::string> kTunnel = {"1.1.1.1", "1.0.0.1"};

// Runs `fn` in a child process; its exit status (-1: killed by a signal).
int InChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NamespaceResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norvale-resolver-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    root_ = work_ + "/root";
    fs::create_directories(root_);
    // The platform root of this process, as the service's is.
    ASSERT_EQ(::setenv("NORVALE_PLATFORM_ROOT", root_.c_str(), 1), 0);
    // Before the test's file is mounted, /etc/resolv.conf is not its own.
    ASSERT_FALSE(ResolverConfigurable());
    auto file = ResolverFile::Mount(kBefore);
    ASSERT_TRUE(file.ok()) << file.error().text();
    file_ = std::move(*file);
  }
  void TearDown() override {
    file_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  std::string work_, root_;
  std::unique_ptr<ResolverFile> file_;
};

TEST_F(NamespaceResolverTest, OnlyTheTestsOwnMountIsConfigurable) {
  const struct {
    const char* name;
    std::function<int()> child;  // exits 1 when configurable
    int want;
  } cases[] = {
      {.name = "the test's own namespaces", .child = [] { return ResolverConfigurable() ? 1 : 0; }, .want = 1},
      {.name = "a mount namespace that inherited the test's mount",
       .child =
           [] {
             if (::unshare(CLONE_NEWNS) != 0) return 2;
             return ResolverConfigurable() ? 1 : 0;
           },
       .want = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InChild(c.child), c.want);
  }
  // Where it is not configurable, projecting changes nothing.
  EXPECT_EQ(InChild([&] {
              if (::unshare(CLONE_NEWNS) != 0) return 2;
              return ProjectResolverServers(root_, kTunnel) ? 3 : 0;
            }),
            0);
  EXPECT_EQ(ResolverFile::Current(), kBefore);
  EXPECT_FALSE(fs::exists(root_ + "/dnsclient/resolv.conf.before"));
}

TEST_F(NamespaceResolverTest, TunnelServersThenThePreviousConfigurationBack) {
  ASSERT_FALSE(ProjectResolverServers(root_, kTunnel));
  EXPECT_EQ(ReadResolvConf(), kTunnel);
  // An adapter without servers of its own (loopback here) keeps reporting
  // the ones from before meanwhile.
  const auto loopback_servers = [&] {
    auto adapters = SystemIpHelper().Adapters();
    EXPECT_TRUE(adapters.ok());
    for (const auto& a : adapters.ok() ? *adapters : std::vector<AdapterRow>{})
      if (a.friendly_name == "lo") return a.dns_servers;
    return std::vector<std::string>{"no loopback"};
  };
  EXPECT_EQ(loopback_servers(), std::vector<std::string>{"198.51.100.1"});
  // Again (a second flush while connected): the kept configuration stays the
  // one from before.
  ASSERT_FALSE(ProjectResolverServers(root_, {"1.0.0.1"}));
  EXPECT_EQ(ReadResolvConf(), std::vector<std::string>{"1.0.0.1"});

  ASSERT_FALSE(ProjectResolverServers(root_, {}));
  EXPECT_EQ(ResolverFile::Current(), kBefore);
  EXPECT_EQ(AdaptersResolverFile(root_), "/etc/resolv.conf");
  EXPECT_EQ(loopback_servers(), std::vector<std::string>{"198.51.100.1"});
  // Nothing kept: restoring again changes nothing.
  ASSERT_FALSE(ProjectResolverServers(root_, {}));
  EXPECT_EQ(ResolverFile::Current(), kBefore);
}

TEST_F(NamespaceResolverTest, AProcessKilledWhileTheServersAreInForceLosesNothing) {
  EXPECT_EQ(InChild([&] {
              if (ProjectResolverServers(root_, kTunnel)) return 1;
              ::raise(SIGKILL);
              return 0;
            }),
            -1);
  EXPECT_EQ(ReadResolvConf(), kTunnel);
  ASSERT_FALSE(ProjectResolverServers(root_, {}));
  EXPECT_EQ(ResolverFile::Current(), kBefore);
}

TEST_F(NamespaceResolverTest, AConfigurationKeptInAnotherNamespaceIsNotPutBack) {
  fs::create_directories(root_ + "/dnsclient");
  {
    std::ofstream kept(root_ + "/dnsclient/resolv.conf.before");
    kept << "norvale-resolver-before 0:1\nnameserver 192.0.2.53\n";
  }
  EXPECT_EQ(AdaptersResolverFile(root_), "/etc/resolv.conf");
  ASSERT_FALSE(ProjectResolverServers(root_, {}));
  EXPECT_EQ(ResolverFile::Current(), kBefore);
  EXPECT_FALSE(fs::exists(root_ + "/dnsclient/resolv.conf.before"));
}

}  // namespace
}  // namespace norvale::iphelper
