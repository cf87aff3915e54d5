// norvale-service's foreground run in the client namespace of the test
// topology, its MASQUE tunnel up. A second copy started with "--console"
// beside the installed service says on its standard error that another copy
// runs and exits non-zero, and the running copy's filters, routes, DNS rule,
// tunnel, attempt folders, files in flight, run marker and log are as they
// were. A "--console" run stopped by Ctrl+C, a kill (SIGTERM) or a closed
// terminal (SIGHUP) goes through the stop order: tunnel, routes, DNS rule,
// filters and marker are gone and it exits 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "testing/vpn/masque_service_lab.h"

namespace norvale::vpn {
namespace {

using testing::PollUntil;
using testing::ServiceLab;
namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out;
};

// Runs the lab's service program with `verb`; its exit status and everything
// it wrote on standard output and error.
Ran RunProgram(const std::string& root, const std::string& verb) {
  const std::string program = root + "/Program Files/Norvale/service/norvale-service";
  const std::string cmd =
      "env -i PATH=/usr/bin:/bin NORVALE_PLATFORM_ROOT='" + root + "' '" + program + "' " + verb + " 2>&1";
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) r.out += buf;
  r.status = p != nullptr ? ::pclose(p) : -1;
  return r;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// What the running copy owns on this machine and in its data directory.
struct Owned {
  platform::wfp::ObjectSet filters;
  std::vector<iphelper::RouteRow> routes;
  bool dns_rule = false;
  std::uint32_t tunnel = 0;
  std::set<std::string> data_names;
  std::string marker;
  std::string log;
};

Owned Look(ServiceLab& lab) {
  const std::string data = lab.root() + "/ProgramData/Norvale";
  Owned o;
  if (auto set = platform::wfp::LoadObjectSet(lab.root()); set.ok()) o.filters = *set;
  if (auto rows = iphelper::SystemIpHelper().Routes(); rows.ok()) {
    o.routes = *rows;
    std::sort(o.routes.begin(), o.routes.end(), [](const auto& a, const auto& b) {
      return std::tie(a.destination, a.prefix_length, a.interface_index, a.next_hop, a.metric) <
             std::tie(b.destination, b.prefix_length, b.interface_index, b.next_hop, b.metric);
    });
  }
  o.dns_rule = lab.DnsRulePresent();
  o.tunnel = ServiceLab::TunIndex();
  o.data_names = Names(data);
  o.marker = ReadAll(data + "/running");
  o.log = lab.Log();
  return o;
}

TEST(SecondCopyNetns, ConsoleBesideTheConnectedServiceStopsAtTheGuardTouchingNothing) {
  ServiceLab lab;
  const Error started = lab.Start(/*kill_switch=*/false);
  ASSERT_FALSE(started) << started.text();
  const std::string answer = lab.Call("connect", R"({"mode":"fastest"})");
  ASSERT_NE(answer.find("\"result\""), std::string::npos) << answer;
  ASSERT_TRUE(PollUntil([&] { return lab.State() == "connected"; })) << lab.Status().dump() << lab.Log();
  const std::int64_t pid = lab.ServicePid();
  ASSERT_GT(pid, 0);

  // An attempt folder and a write in flight of the running copy.
  const std::string data = lab.root() + "/ProgramData/Norvale";
  ASSERT_EQ(::mkdir((data + "/openvpn-4242").c_str(), 0700), 0);
  ASSERT_FALSE(lab.PlantDataFile(".state-inflight", "{}"));
  const Owned before = Look(lab);
  ASSERT_FALSE(before.filters.filters.empty());
  ASSERT_NE(before.tunnel, 0u);
  ASSERT_TRUE(before.dns_rule);
  ASSERT_FALSE(before.marker.empty());
  ASSERT_TRUE(before.data_names.contains("openvpn-4242"));

  const Ran second = RunProgram(lab.root(), "--console");
  EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) != 0) << second.status;
  EXPECT_NE(second.out.find("another copy of the service is running: "), std::string::npos) << second.out;

  const Owned after = Look(lab);
  EXPECT_EQ(after.filters, before.filters);
  EXPECT_EQ(after.routes, before.routes);
  EXPECT_TRUE(after.dns_rule);
  EXPECT_EQ(after.tunnel, before.tunnel);
  for (const std::string& name : before.data_names) EXPECT_TRUE(after.data_names.contains(name)) << name;
  EXPECT_EQ(after.marker, before.marker);
  // The running copy may have logged on; nothing of the second copy is there.
  ASSERT_TRUE(after.log.starts_with(before.log)) << after.log;
  const std::string added = after.log.substr(before.log.size());
  EXPECT_EQ(added.find("startup:"), std::string::npos) << added;
  EXPECT_EQ(added.find("another copy"), std::string::npos) << added;

  EXPECT_EQ(lab.ServicePid(), pid);
  EXPECT_EQ(lab.State(), "connected");
}

// Starts "<program> --console" on the lab's root, its output into `out`.
pid_t StartConsole(const std::string& root, const std::string& out) {
  const std::string program = root + "/Program Files/Norvale/service/norvale-service";
  const std::string root_var = "NORVALE_PLATFORM_ROOT=" + root;
  const char* argv[] = {program.c_str(), "--console", nullptr};
  const char* envp[] = {"PATH=/usr/bin:/bin", root_var.c_str(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  return pid;
}

TEST(ConsoleStopNetns, InterruptTerminateAndHangUpEachGoThroughTheStopOrder) {
  ServiceLab lab;
  const Error started = lab.Start(/*kill_switch=*/false);
  ASSERT_FALSE(started) << started.text();
  // The installed service steps aside; each run below is a foreground one.
  ASSERT_EQ(lab.Run("--prepare-update"), 0);
  ASSERT_TRUE(PollUntil([&] { return lab.State().empty(); }));
  const std::string data = lab.root() + "/ProgramData/Norvale";
  const struct {
    const char* name;
    int signal;
  } cases[] = {
      {.name = "Ctrl+C", .signal = SIGINT},
      {.name = "kill", .signal = SIGTERM},
      {.name = "closed terminal", .signal = SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = lab.root() + "/console.out";
    const pid_t pid = StartConsole(lab.root(), out);
    ASSERT_GT(pid, 0);
    int status = -1;
    auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
    if (!PollUntil([&] { return !lab.State().empty(); })) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << ReadAll(out) << lab.Log();
    }
    if (lab.State() != "connected") lab.Call("connect", R"({"mode":"fastest"})");
    const bool connected = PollUntil([&] { return lab.State() == "connected"; });
    EXPECT_TRUE(connected) << lab.Status().dump() << lab.Log();
    if (connected) {
      EXPECT_EQ(ServiceLab::HalfDefaultRoutes(), 2);
      EXPECT_TRUE(lab.DnsRulePresent());
      EXPECT_GT(lab.FiltersFor(0).count, 0u);
      EXPECT_TRUE(fs::exists(data + "/running"));
    }

    ASSERT_EQ(::kill(pid, c.signal), 0);
    if (!PollUntil(ended, std::chrono::seconds(90))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the console did not stop\n" << ReadAll(out);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadAll(out);
    EXPECT_EQ(ServiceLab::TunIndex(), 0u);
    EXPECT_EQ(ServiceLab::HalfDefaultRoutes(), 0);
    EXPECT_FALSE(lab.DnsRulePresent());
    EXPECT_EQ(lab.FiltersFor(0).count, 0u);
    EXPECT_FALSE(fs::exists(data + "/running"));
    EXPECT_FALSE(fs::exists(lab.root() + "/pipe/Norvale.Service.v1"));
  }
}

}  // namespace
}  // namespace norvale::vpn
