/*
 * Writes utmp files of its own and checks the facts derived from them, for the machine and for one
 * session. Rows use the test's own pid where a live process is needed and a reaped child's pid
 * where a dead one is. Each write replaces the file, so cases do not affect one another.
 */
#include "mivo/windows/session_facts.h"

#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace mivo::windows {
namespace {

struct Row {
  short type;
  int pid;
  std::string host;
};

// A pid that is certainly not running: a child that has exited and was reaped.
int dead_pid() {
  const pid_t child = fork();
  // _exit leaves the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test process.
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is reaped, an exited child still holds its pid and kill(pid, 0) would succeed, so the
  // wait is what makes it count as dead.
  waitpid(child, &status, 0);
  return child;
}

class SessionFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/utmp_facts_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void write(const std::vector<Row>& rows) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    for (const Row& r : rows) {
      struct utmp u {};
      u.ut_type = r.type;
      u.ut_pid = r.pid;
      // The record starts zeroed and one byte is held back, so the host always ends in a null,
      // even when cut short.
      std::strncpy(u.ut_host, r.host.c_str(), sizeof u.ut_host - 1);
      out.write(reinterpret_cast<const char*>(&u), sizeof u);
    }
  }
  std::string path_;
};

TEST_F(SessionFactsTest, MachineScopeTable) {
  const int live = getpid();
  const int dead = dead_pid();
  struct Case {
    std::string name;
    std::vector<Row> rows;
    SessionFacts facts;
  };
  // The mixed rows matter most: one live remote entry outweighs a local one, while a dead remote
  // entry beside a live ":1" leaves console. Entries of other types are skipped even with a live
  // pid and a host.
  const std::vector<Case> cases = {
      {"no entries", {}, {false, SessionProtocol::none}},
      {"local console", {{USER_PROCESS, live, ""}}, {false, SessionProtocol::console}},
      {"x display", {{USER_PROCESS, live, ":0"}}, {false, SessionProtocol::console}},
      {"remote and local", {{USER_PROCESS, live, ""}, {USER_PROCESS, live, "10.0.0.7"}}, {true, SessionProtocol::rdp}},
      {"remote but dead", {{USER_PROCESS, dead, "10.0.0.7"}, {USER_PROCESS, live, ":1"}},
       {false, SessionProtocol::console}},
      {"only dead", {{USER_PROCESS, dead, ""}}, {false, SessionProtocol::none}},
      {"not user process", {{LOGIN_PROCESS, live, "10.0.0.7"}, {DEAD_PROCESS, live, "h"}},
       {false, SessionProtocol::none}},
  };
  for (const Case& c : cases) {
    write(c.rows);
    EXPECT_EQ(machine_session_facts(path_), c.facts) << c.name;
  }
  // A missing file gives unknown, unlike the empty file in the first case, which gives none.
  EXPECT_EQ(machine_session_facts(path_ + ".missing"), (SessionFacts{false, SessionProtocol::unknown}));
}

TEST_F(SessionFactsTest, UserScope) {
  const int self = getpid();
  write({{USER_PROCESS, self, ":0"}});
  EXPECT_EQ(user_session_facts(path_, self, std::nullopt), (SessionFacts{false, SessionProtocol::console}));
  // The connection text makes the session remote, but the protocol still follows the entry's ":0".
  EXPECT_EQ(user_session_facts(path_, self, "10.0.0.7 5000 10.0.0.1 22"), (SessionFacts{true, SessionProtocol::console}));
  write({{USER_PROCESS, self, "laptop.example"}});
  EXPECT_EQ(user_session_facts(path_, self, std::nullopt), (SessionFacts{true, SessionProtocol::rdp}));
  // Another session's remote entry says nothing about this one.
  EXPECT_EQ(user_session_facts(path_, self + 100000, std::nullopt), (SessionFacts{false, SessionProtocol::unknown}));
}

}  // namespace
}  // namespace mivo::windows
