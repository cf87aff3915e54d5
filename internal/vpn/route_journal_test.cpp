/*
 * Exercises the endpoint route and its journal with a real store in a temporary directory and a
 * fake IP helper, so the journal is a file on disk while the route table is a list in memory. Most
 * tests prepare a route or plant a journal, make one step fail, and then check the error text, the
 * file and the table together. The rule behind them is that the journal exists before the route
 * does and goes only after the route is gone. Two tests fork a child that kills itself partway,
 * and the parent then recovers from the files it left.
 */
#include "internal/vpn/route_journal.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/service/controller/engine.h"
#include "platform/fs/atomic_file.h"
#include "platform/iphelper/fake_ip_helper.h"

namespace norvale::vpn {
namespace {

using iphelper::FakeIpHelper;
using iphelper::RouteRow;

constexpr iphelper::Luid kPhysicalLuid = 0x0006'0000'1e00'0000;
constexpr iphelper::Luid kOther = 0x0006'0000'2800'0000;
// The fixture saves this as the current boot, so kGolden counts as a journal of the same boot.
constexpr const char* kBoot = "boot-counter:7";
constexpr const char* kServer = "203.0.113.7";
// Compared byte for byte, so member order and the absence of spaces are part of the expectation.
constexpr const char* kGolden = R"({"ip":"203.0.113.7","index":30,"gateway":"192.168.1.1","bootId":"boot-counter:7"})";

RouteRow JournalRoute(iphelper::Luid luid, std::uint32_t index, std::string dst, std::uint8_t len, std::string hop,
               std::uint32_t metric) {
  return {.luid = luid, .interface_index = index, .destination = std::move(dst), .prefix_length = len,
          .next_hop = std::move(hop), .metric = metric};
}

// The saved state matters as much as the table: both preparing and recovering load it for the boot
// identifier.
class JournalTest : public ::testing::Test {
 protected:
  JournalTest() {
    char d[] = "/tmp/vpn-journal-XXXXXX";
    if (::mkdtemp(d)) dir_ = d;
    store_ = std::make_unique<store::Store>(dir_);
    store::Persistent state;
    state.boot_id = kBoot;
    EXPECT_FALSE(store_->Save(state));
    ip_.adapters = {{.luid = kPhysicalLuid, .index = 30, .friendly_name = "eth0"},
                    {.luid = kOther, .index = 40, .friendly_name = "wlan0"}};
    // A default route is the whole starting table, so one row left after recovery means that the
    // host route is gone and this one was spared.
    ip_.routes = {JournalRoute(kPhysicalLuid, 30, "0.0.0.0", 0, "192.168.1.1", 100)};
  }
  ~JournalTest() override { std::filesystem::remove_all(dir_); }

  Error Prepare(std::string server = kServer, network::Adapter a = Physical()) {
    return prepareEndpointRoute(Context::Background(), *store_, ip_, server, a);
  }
  Error Recover() { return RecoverEndpointRoute(*store_, ip_); }
  static network::Adapter Physical() { return {.index = 30, .address = "192.168.1.20", .gateway = "192.168.1.1"}; }

  std::string JournalPath() const { return dir_ + "/endpoint-route.json"; }
  bool JournalExists() const { return std::filesystem::exists(JournalPath()); }
  std::string Journal() const {
    std::ifstream in(JournalPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void WriteJournal(const std::string& text) const { std::ofstream(JournalPath()) << text; }
  int AddedRoutes() const {
    int n = 0;
    // rfind with position 0 matches only at the start, so this counts log entries that begin with
    // the call's name.
    for (const auto& c : ip_.calls) n += c.rfind("AddRoute", 0) == 0;
    return n;
  }
  int DeletedRoutes() const {
    int n = 0;
    for (const auto& c : ip_.calls) n += c.rfind("DeleteRoute", 0) == 0;
    return n;
  }

  std::string dir_;
  std::unique_ptr<store::Store> store_;
  FakeIpHelper ip_;
};

TEST_F(JournalTest, TheJournalIsWrittenBeforeTheRoute) {
  std::string seen;
  // The hook reads the file at the moment the route is being added. Had the journal come later,
  // the string would be empty.
  ip_.on_add_route = [&](const RouteRow&) { seen = Journal(); };
  ASSERT_FALSE(Prepare());
  EXPECT_EQ(seen, kGolden);
  EXPECT_EQ(Journal(), kGolden);
  EXPECT_EQ(ip_.routes.back(), JournalRoute(kPhysicalLuid, 30, kServer, 32, "192.168.1.1", 1));

  ASSERT_FALSE(Recover());
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(ip_.routes.size(), 1u);
}

TEST_F(JournalTest, AnIdenticalRouteIsSuccessWithoutAJournal) {
  // Metric 7 instead of 1 shows that the metric plays no part in deciding whether a route is
  // identical. With no journal written, recovery will not remove this route later.
  ip_.routes.push_back(JournalRoute(kPhysicalLuid, 30, kServer, 32, "192.168.1.1", 7));
  ASSERT_FALSE(Prepare());
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(AddedRoutes(), 0);
}

TEST_F(JournalTest, AnotherHostRouteToTheServerIsAConflictAndStays) {
  // The rows differ from the wanted route in the gateway, in the interface, and in both; any one
  // difference is enough for a conflict.
  const std::vector<RouteRow> conflicts = {
      JournalRoute(kPhysicalLuid, 30, kServer, 32, "192.168.1.254", 1),
      JournalRoute(kOther, 40, kServer, 32, "192.168.1.1", 1),
      JournalRoute(kOther, 40, kServer, 32, "0.0.0.0", 1),
  };
  for (const auto& c : conflicts) {
    ip_.routes = {c};
    EXPECT_EQ(Prepare().text(), "endpoint has a conflicting existing host route") << FakeIpHelper::RouteText(c);
    EXPECT_EQ(ip_.routes, std::vector<RouteRow>{c});
    EXPECT_FALSE(JournalExists());
  }
  // Wider routes that cover the server are not host routes.
  ip_.routes = {JournalRoute(kOther, 40, "203.0.113.0", 24, "0.0.0.0", 1), JournalRoute(kOther, 40, "203.0.113.6", 31, "0.0.0.0", 1)};
  EXPECT_FALSE(Prepare());
}

TEST_F(JournalTest, InvalidEndpoints) {
  struct Case {
    std::string server;
    network::Adapter adapter;
  };
  // The first three cases spoil the server address, the next two the gateway and the last two the
  // index.
  const std::vector<Case> cases = {
      {"2001:db8::7", Physical()},
      {"", Physical()},
      {"203.0.113.7/32", Physical()},
      {kServer, {.index = 30, .gateway = "fe80::1"}},
      {kServer, {.index = 30, .gateway = ""}},
      {kServer, {.index = 0, .gateway = "192.168.1.1"}},
      {kServer, {.index = -3, .gateway = "192.168.1.1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Prepare(c.server, c.adapter).text(), "invalid endpoint route") << c.server << " " << c.adapter.gateway;
  }
  // Bad input is refused before the route table is even read.
  EXPECT_EQ(ip_.route_reads, 0);
}

// The failures follow the order of the steps inside prepareEndpointRoute, up to the journal write.
// The count of added routes runs over the whole test, so the zero covers the earlier attempts too.
TEST_F(JournalTest, FailuresBeforeTheRoute) {
  const Error boom = Error::New("boom");
  ip_.routes_err = boom;
  EXPECT_EQ(Prepare().text(), "read routes: boom");
  ip_.routes_err = {};
  ip_.faults = {{"LuidFromIndex", boom}};
  EXPECT_EQ(Prepare().text(), "find the physical adapter: boom");
  ip_.faults.clear();
  // No adapter in the fake has index 99, so the lookup itself fails here, without an injected
  // fault.
  EXPECT_EQ(Prepare(kServer, {.index = 99, .gateway = "192.168.1.1"}).text(),
            "find the physical adapter: The system cannot find the file specified.");

  // Failing the rename means the journal never appears under its final name.
  platform::SetAtomicFaultHookForTest(
      [&](platform::AtomicStep s) { return s == platform::AtomicStep::kRename ? boom : Error(); });
  Error err = Prepare();
  platform::SetAtomicFaultHookForTest(nullptr);
  EXPECT_TRUE(Is(err, boom)) << err.text();
  EXPECT_EQ(AddedRoutes(), 0);
  EXPECT_FALSE(JournalExists());

  // Broken state makes the load fail, and since the boot identifier comes from it, no journal can
  // be written.
  std::ofstream(dir_ + "/state.json") << "{";
  EXPECT_TRUE(Prepare());
  EXPECT_EQ(AddedRoutes(), 0);
  EXPECT_FALSE(JournalExists());
}

TEST_F(JournalTest, AFailedAddTakesTheJournalBack) {
  ip_.faults = {{"AddRoute", Error::New("boom")}};
  EXPECT_EQ(Prepare().text(), "add endpoint route: boom");
  EXPECT_FALSE(JournalExists());

  // The journal's clean-up fails as well: the attempt may not go on.
  ip_.on_add_route = [&](const RouteRow&) { ip_.routes_err = Error::New("table gone"); };
  Error err = Prepare();
  EXPECT_EQ(err.text(), "tunnel cleanup incomplete: endpoint creation add endpoint route: boom; cleanup read routes: table gone");
  EXPECT_TRUE(Is(err, controller::ErrTunnelCleanupIncomplete));
  // The journal has to outlive a failed clean-up, or a later recovery would not know which route
  // to remove.
  EXPECT_TRUE(JournalExists());
}

TEST_F(JournalTest, RecoveryDeletesExactlyTheJournalledRoute) {
  WriteJournal(kGolden);
  const auto exact = JournalRoute(kPhysicalLuid, 30, kServer, 32, "192.168.1.1", 1);
  const std::vector<RouteRow> others = {
      JournalRoute(kPhysicalLuid, 30, kServer, 32, "192.168.1.1", 2),  // another metric
      JournalRoute(kPhysicalLuid, 30, kServer, 32, "192.168.1.9", 1),  // another gateway
      JournalRoute(kOther, 40, kServer, 32, "192.168.1.1", 1),     // another interface
      JournalRoute(kPhysicalLuid, 30, kServer, 31, "192.168.1.1", 1),  // another prefix
  };
  // The near misses come first in the table, so a match on too few fields would delete one of them
  // before reaching the exact row.
  ip_.routes = others;
  ip_.routes.push_back(exact);
  ASSERT_FALSE(Recover());
  EXPECT_EQ(ip_.routes, others);
  EXPECT_FALSE(JournalExists());

  // Its route already removed by hand: the journal goes without error.
  WriteJournal(kGolden);
  ASSERT_FALSE(Recover());
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(ip_.routes, others);
}

TEST_F(JournalTest, AJournalFromAnotherBootIsOnlyDeleted) {
  // The saved boot is 7 and the journal says 6. The route in the table matches in every other
  // respect, so only the boot identifier protects it.
  WriteJournal(R"({"ip":"203.0.113.7","index":30,"gateway":"192.168.1.1","bootId":"boot-counter:6"})");
  ip_.routes = {JournalRoute(kPhysicalLuid, 30, kServer, 32, "192.168.1.1", 1)};
  ASSERT_FALSE(Recover());
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(ip_.routes.size(), 1u);
  // For another boot the table is not read at all, so a failing route table could not hold up the
  // deletion.
  EXPECT_EQ(ip_.route_reads, 0);
}

TEST_F(JournalTest, NoJournalIsSuccessAndChangesNothing) {
  ASSERT_FALSE(Recover());
  EXPECT_EQ(ip_.route_reads, 0);
  EXPECT_TRUE(ip_.calls.empty());
}

TEST_F(JournalTest, MalformedAndOversizedJournalsAreKept) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // exact text, or empty for "any error"
  };
  // Trailing spaces are harmless in JSON, so the padded journal is well formed and only its size
  // gets it refused.
  const std::string pad(kEndpointRouteJournalLimit, ' ');
  // The index 4294967296 is 2^32 and would be 0 after a cast to 32 bits. That case has no boot
  // identifier, which does not matter because the index is checked before the boots are compared.
  const std::vector<Case> cases = {
      {"not JSON", "{\"ip\":", ""},
      {"IPv6 server", R"({"ip":"2001:db8::7","index":30,"gateway":"192.168.1.1","bootId":"boot-counter:7"})",
       "invalid endpoint route journal"},
      {"no gateway", R"({"ip":"203.0.113.7","index":30,"bootId":"boot-counter:7"})", "invalid endpoint route journal"},
      {"index 0", R"({"ip":"203.0.113.7","index":0,"gateway":"192.168.1.1","bootId":"boot-counter:7"})",
       "invalid endpoint route journal"},
      {"index beyond 32 bits", R"({"ip":"203.0.113.7","index":4294967296,"gateway":"192.168.1.1"})",
       "invalid endpoint route journal"},
      {"index as text", R"({"ip":"203.0.113.7","index":"30","gateway":"192.168.1.1"})", ""},
      {"oversized", std::string(kGolden) + pad, ""},
  };
  ip_.routes = {JournalRoute(kPhysicalLuid, 30, kServer, 32, "192.168.1.1", 1)};
  for (const auto& c : cases) {
    WriteJournal(c.text);
    Error err = Recover();
    ASSERT_TRUE(err) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(err.text(), c.want) << c.name;
    }
    EXPECT_EQ(Journal(), c.text) << c.name;
    EXPECT_EQ(ip_.routes.size(), 1u) << c.name;
  }
  // The oversized case is last and its file was kept, so this reads it again. A case added after
  // it would break this check.
  EXPECT_TRUE(Is(Recover(), json::ErrTooLarge));
}

TEST_F(JournalTest, AStuckRouteKeepsTheJournal) {
  WriteJournal(kGolden);
  ip_.routes = {JournalRoute(kPhysicalLuid, 30, kServer, 32, "192.168.1.1", 1)};
  ip_.faults = {{"DeleteRoute", Error::New("boom")}};
  EXPECT_EQ(Recover().text(), "remove endpoint route: boom");
  EXPECT_TRUE(JournalExists());
  // Code 1168 says that the route no longer exists, which is what recovery wanted, so the journal
  // goes as well.
  ip_.faults = {{"DeleteRoute", Error::Platform(1168, "Element not found.")}};
  EXPECT_FALSE(Recover());
  EXPECT_FALSE(JournalExists());
}

TEST_F(JournalTest, AProcessKilledBetweenJournalAndRouteLeavesOnlyTheJournal) {
  // The child works on a copy of the fixture's memory but on the same directory, so the parent
  // sees its journal and none of its changes to the fake. SIGKILL runs no destructors, so the
  // directory survives.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ip_.on_add_route = [](const RouteRow&) { ::kill(::getpid(), SIGKILL); };
    (void)Prepare();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(Journal(), kGolden);
  // Metric 2 makes this a different route from the journalled one. It stays beside the default
  // route, which gives the two rows expected below.
  ip_.routes.push_back(JournalRoute(kPhysicalLuid, 30, kServer, 32, "192.168.1.1", 2));  // not the journal's route
  ASSERT_FALSE(Recover());
  EXPECT_EQ(DeletedRoutes(), 0);
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(ip_.routes.size(), 2u);
}

// Killed at any step of writing the journal, the service leaves no journal or
// the whole one, never one that recovery (or the uninstall) cannot read.
TEST_F(JournalTest, AProcessKilledWhileWritingTheJournalLeavesNoneOrAWholeOne) {
  using platform::AtomicStep;
  // The hook runs before its step is carried out: killed at the rename there is no journal yet,
  // while at the folder sync the rename is already done.
  const struct {
    const char* name;
    AtomicStep step;
    bool written;
  } cases[] = {
      {"create", AtomicStep::kCreate, false}, {"write", AtomicStep::kWrite, false},
      {"sync", AtomicStep::kSync, false},     {"close", AtomicStep::kClose, false},
      {"rename", AtomicStep::kRename, false}, {"folder sync", AtomicStep::kSyncDir, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const AtomicStep at = c.step;
      // The hook is set only in the child, so the parent's recovery runs without it.
      platform::SetAtomicFaultHookForTest([at](AtomicStep s) {
        if (s == at) ::kill(::getpid(), SIGKILL);
        return Error();
      });
      (void)Prepare();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    if (c.written) {
      EXPECT_EQ(Journal(), kGolden);
    } else {
      EXPECT_FALSE(JournalExists());
    }
    // Recovery succeeds with or without a journal and leaves none behind, so the next round starts
    // from the same state.
    const Error recovered = Recover();
    EXPECT_FALSE(recovered) << recovered.text();
    EXPECT_FALSE(JournalExists());
  }
}

}  // namespace
}  // namespace norvale::vpn
