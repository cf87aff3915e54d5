// The job with real processes: the program's end reaches the watcher once,
// closing the job ends the program and what it started, and so does the death
// of the process that holds the job, however abrupt.
#include "platform/job/job.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace norvale::platform::job {
namespace {

namespace fs = std::filesystem;

// The first argument decides how the second is read: an exit code under CLD_EXITED, a signal
// number under CLD_KILLED. Code 0 gives the empty error, which tests false.
TEST(ExitErrorTest, Texts) {
  EXPECT_FALSE(ExitError(CLD_EXITED, 0));
  EXPECT_EQ(ExitError(CLD_EXITED, 1).text(), "exit status 1");
  EXPECT_EQ(ExitError(CLD_KILLED, SIGKILL).text(), "signal: killed");
  EXPECT_EQ(ExitError(CLD_KILLED, SIGTERM).text(), "signal: terminated");
}

// True while `pid` is a live process (a zombie counts as ended).
bool Alive(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The name in parentheses may itself hold spaces and parentheses, so the state letter is found
  // from the last ')': in "42 (a) b) S 1" that is index 8, and index 10 is 'S'.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Live processes running `exe`.
std::vector<std::string> Running(const std::string& exe) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process that ends meanwhile, or a kernel thread, gives no link; the error code form skips
    // it instead of throwing. The link holds the resolved path, so `exe` must be absolute and free
    // of symlinks to match.
    auto target = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && target == exe && Alive(name)) out.push_back(name);
  }
  return out;
}

// Waits (in real time, bounded) for a condition that processes reach on their own.
template <typename F>
bool Eventually(F f) {
  // 1000 steps of 10 ms bound the wait at about ten seconds, plus the time `f` takes; the call
  // after the loop catches a change made during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Gives each test its own folder and its own copy of the fake program, so Running(program_) finds
// the processes of that test alone.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/openvpn-job-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/openvpn");
    program_ = dir_ + "/openvpn/openvpn";
    fs::copy_file(NORVALE_FAKE_OPENVPN, program_);
  }
  void TearDown() override {
    // Comes before the removal: once the file is deleted, the kernel adds " (deleted)" to the exe
    // link and Running would find nothing to kill.
    for (const auto& pid : Running(program_)) ::kill(std::stoi(pid), SIGKILL);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // test starts the program.
  void Behaviour(const std::string& text) { std::ofstream(dir_ + "/openvpn/behaviour.txt") << text; }
  // The pid lines of the program's record, once written.
  std::map<std::string, std::string> Record() {
    std::map<std::string, std::string> out;
    // A timeout is not reported here: the map then stays empty, and callers notice by checking for
    // two entries.
    Eventually([&] { return fs::exists(dir_ + "/record.txt"); });
    std::ifstream in(dir_ + "/record.txt");
    for (std::string l; std::getline(in, l);) {
      auto sp = l.find(' ');
      if (sp != std::string::npos && (l.starts_with("pid ") || l.starts_with("grandchild ")))
        out[l.substr(0, sp)] = l.substr(sp + 1);
    }
    return out;
  }

  std::string dir_;
  std::string program_;
};

TEST_F(JobTest, ExitIsReportedOnce) {
  Behaviour("exit 3\n");
  std::atomic<int> calls{0};
  std::string text;
  std::mutex mu;
  auto job = Job::Start({.path = program_, .working_dir = dir_ + "/openvpn"}, [&](const Error& e) {
    std::lock_guard lock(mu);
    text = e.text();
    ++calls;
  });
  ASSERT_TRUE(job.ok()) << job.error().text();
  ASSERT_TRUE(Eventually([&] { return calls.load() > 0; }));
  (*job)->Close();
  EXPECT_EQ(calls.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(text, "exit status 3");
}

TEST_F(JobTest, KillIsReportedAsTheSignal) {
  Behaviour("ignore-sigterm\n");
  std::atomic<bool> ended{false};
  std::string text;
  auto job = Job::Start({.path = program_, .working_dir = dir_ + "/openvpn"}, [&](const Error& e) {
    text = e.text();
    ended = true;
  });
  ASSERT_TRUE(job.ok()) << job.error().text();
  ASSERT_FALSE((*job)->Kill());
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  (*job)->Close();
  EXPECT_EQ(text, "signal: killed");
}

TEST_F(JobTest, ClosingTheJobLeavesNeitherProcess) {
  Behaviour("ignore-sigterm\ngrandchild\nrecord " + dir_ + "/record.txt\n");
  auto job = Job::Start({.path = program_, .working_dir = dir_ + "/openvpn"}, [](const Error&) {});
  ASSERT_TRUE(job.ok()) << job.error().text();
  auto pids = Record();
  // Checked before the lookups, since operator[] would add an empty pid for a missing line.
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(Alive(pids["pid"]));
  EXPECT_TRUE(Alive(pids["grandchild"]));
  (*job)->Close();
  EXPECT_FALSE(Alive(pids["pid"]));
  // Close reaps the program, so that one is gone at once; the grandchild is not this process's
  // child and may take a moment to end.
  EXPECT_TRUE(Eventually([&] { return !Alive(pids["grandchild"]); }));
}

TEST_F(JobTest, AMissingProgramFailsTheStart) {
  auto job = Job::Start({.path = dir_ + "/absent"}, [](const Error&) { ADD_FAILURE() << "no program ran"; });
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().text(), "start program: exec: No such file or directory");
}

// The holder starts the program and is killed with SIGKILL at once, while the
// program may still be starting: nothing of the program may survive it.
TEST_F(JobTest, KillingTheHolderLeavesNothingRunning) {
  Behaviour("ignore-sigterm\ngrandchild\nrecord " + dir_ + "/record.txt\n");
  for (bool wait_for_record : {false, true}) {
    SCOPED_TRACE(wait_for_record ? "after the program ran" : "while the program starts");
    // A record left by the first round would end the wait in Record too early.
    fs::remove(dir_ + "/record.txt");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
      ::dup2(out[1], 1);
      ::execl(NORVALE_JOB_HOLDER, NORVALE_JOB_HOLDER, program_.c_str(), (dir_ + "/output.log").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[16] = {};
    // Blocks until the holder reports. This process has closed its own write end, so a holder that
    // dies first gives end of file, 0, instead of a hang.
    ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
    ::close(out[0]);
    EXPECT_STREQ(buf, "started\n");
    if (wait_for_record) {
      auto pids = Record();
      EXPECT_EQ(pids.size(), 2u);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(Eventually([&] { return Running(program_).empty(); }));
  }
}

}  // namespace
}  // namespace norvale::platform::job
