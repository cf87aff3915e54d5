// The service manager's table driven in-process: access lists per caller, the
// start and control rules, and recovery on a fake clock.
#include "platform/scm/service_table.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/scm/access.h"

namespace norvale::platform::scm {
namespace {

// Accepts every control at once and only records its code. It never changes state by itself, so a
// test must play the service's part through OnStatus and OnExit.
class FakeProcess final : public ServiceProcess {
 public:
  explicit FakeProcess(std::int64_t pid) : pid_(pid) {}
  std::int64_t pid() const override { return pid_; }
  Error SendControl(std::uint32_t control, std::uint32_t, const ServiceStatus&) override {
    controls.push_back(control);
    return {};
  }
  std::vector<std::uint32_t> controls;

 private:
  std::int64_t pid_;
};

// Launch always succeeds and hands out pids 100, 101 and so on. Each call adds one entry to
// `argvs`, so its size doubles as the number of launches, which the recovery tests compare before
// and after moving the clock.
class FakeLauncher final : public ProcessLauncher {
 public:
  Result<std::shared_ptr<ServiceProcess>> Launch(const std::string&, const std::vector<std::string>& argv) override {
    argvs.push_back(argv);
    last = std::make_shared<FakeProcess>(next_pid++);
    return std::shared_ptr<ServiceProcess>(last);
  }
  std::vector<std::vector<std::string>> argvs;
  std::shared_ptr<FakeProcess> last;
  std::int64_t next_pid = 100;
};

// The access checks tell callers apart by uid: under a new service's list, uid 0 holds every right
// while uid 1000 may only query.
const Caller kAdmin{.uid = 0};
const Caller kUser{.uid = 1000};
constexpr const char* kName = "NorvaleService";

// `table_` is declared after `clock_` and `launcher_` because it keeps references to both and must
// be destroyed before them. The launcher belongs to the fixture, so its record of launches carries
// on when a test replaces the table.
class TableTest : public ::testing::Test {
 protected:
  TableTest() {
    // mkdtemp writes the generated name into its argument, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/norvale-scm-table-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    table_ = std::make_unique<ServiceTable>(dir_ + "/services.json", launcher_, clock_);
    // An Error converts to true on failure, so EXPECT_FALSE asserts success. The database file
    // does not exist yet, and the table starts out empty.
    EXPECT_FALSE(table_->Load("boot-1"));
  }
  ~TableTest() override {
    table_.reset();
    std::filesystem::remove_all(dir_);
  }

  // An empty name stands for kName, so an empty name cannot be sent to the table through this
  // helper. Tests that need more of the reply than its code call Handle directly.
  std::uint32_t Do(const Caller& c, Request r) {
    if (r.name.empty()) r.name = kName;
    return table_->Handle(c, r).code;
  }
  // The binary path is quoted because it contains a space; StartRules checks that it reaches the
  // launcher as one argument without the quotes. A failed ASSERT here leaves only this helper, and
  // the calling test goes on.
  void Create(std::vector<std::string> deps = {"BFE"}) {
    ServiceConfig config{.start_type = kStartAuto, .binary_path = "\"/opt/Norvale VPN/service/norvale-service\"",
                         .dependencies = std::move(deps), .display_name = "Norvale VPN Service"};
    ASSERT_EQ(Do(kAdmin, {.op = kOpCreate, .access = kServiceAllAccess, .config = config}), 0u);
  }
  // The reset period is in seconds and the delays are in milliseconds: failures are forgotten
  // after a day, and restarts wait 5, 15 and then 30 seconds. The flag decides whether a reported
  // stop with an error code counts as a failure.
  void SetRecovery(bool flag) {
    FailureActions actions{.reset_period_s = 86400,
                           .actions = {{kActionRestart, 5000}, {kActionRestart, 15000}, {kActionRestart, 30000}}};
    ASSERT_EQ(Do(kAdmin, {.op = kOpSetFailureActions, .failure_actions = actions}), 0u);
    ASSERT_EQ(Do(kAdmin, {.op = kOpSetFailureActionsFlag, .flag = flag}), 0u);
  }
  // Use only while the service is registered, because the status is dereferenced without a check.
  ServiceStatus Status() { return *table_->Handle(kAdmin, {.op = kOpQueryStatus, .name = kName}).status; }
  // Starts the service and has it report running.
  std::int64_t Run() {
    // The launch happens within this call, so `last` is already the new process on the next line.
    // The service stays start pending until the report below makes it running.
    EXPECT_EQ(Do(kAdmin, {.op = kOpStart}), 0u);
    const std::int64_t pid = launcher_.last->pid();
    table_->OnStatus(pid, {.state = kStateRunning, .controls_accepted = 0x45});
    return pid;
  }

  std::string dir_;
  FakeClock clock_;
  FakeLauncher launcher_;
  std::unique_ptr<ServiceTable> table_;
};

TEST_F(TableTest, NonAdministratorMayStartAndQueryButNotChangeStopOrDelete) {
  Create();
  // What install grants: interactive users may also start.
  auto sd = *table_->Handle(kAdmin, {.op = kOpQuerySecurity, .name = kName}).security;
  // Adds the start right for interactive users, which is what lets kUser start the service below.
  // AccessListForms shows that the unmerged list refuses this caller the same right.
  sd.dacl = MergeGrant(*sd.dacl, kSidInteractive, kServiceStart);
  ASSERT_EQ(Do(kAdmin, {.op = kOpSetSecurity, .security = sd}), 0u);

  EXPECT_EQ(Do(kUser, {.op = kOpConnect, .access = kManagerConnect}), 0u);
  // Access is all or nothing: asking for the full mask is refused outright and not cut down to the
  // rights the caller does have.
  EXPECT_EQ(Do(kUser, {.op = kOpConnect, .access = kManagerAllAccess}), kErrorAccessDenied);
  EXPECT_EQ(Do(kUser, {.op = kOpOpen, .access = kServiceStart | kServiceQueryStatus}), 0u);
  EXPECT_EQ(Do(kUser, {.op = kOpOpen, .access = kServiceAllAccess}), kErrorAccessDenied);
  EXPECT_EQ(Do(kUser, {.op = kOpQueryStatus}), 0u);
  EXPECT_EQ(Do(kUser, {.op = kOpQueryConfig}), 0u);
  EXPECT_EQ(Do(kUser, {.op = kOpStart}), 0u);
  table_->OnStatus(launcher_.last->pid(), {.state = kStateRunning, .controls_accepted = 0x45});

  struct Case {
    const char* name;
    Request request;
  };
  // Each request needs a right that kUser lacks. The create case uses a name that is not
  // registered yet, so a name clash cannot be the reason for its refusal.
  const Case refused[] = {
      {.name = "change", .request = {.op = kOpChangeConfig, .change = ConfigChange{.start_type = kStartDisabled}}},
      {.name = "stop", .request = {.op = kOpControl, .control = kControlStop}},
      {.name = "delete", .request = {.op = kOpDelete}},
      {.name = "acl", .request = {.op = kOpSetSecurity, .security = SecurityDescriptor{}}},
      {.name = "create", .request = {.op = kOpCreate, .name = "Other", .config = ServiceConfig{.binary_path = "/x"}}},
      {.name = "recovery", .request = {.op = kOpSetFailureActionsFlag, .flag = true}},
  };
  for (const Case& c : refused) EXPECT_EQ(Do(kUser, c.request), kErrorAccessDenied) << c.name;
  // A refusal must come before any effect: the service still runs and its process has received no
  // control. The administrator's stop that follows is then the only one recorded.
  EXPECT_EQ(Status().state, kStateRunning);
  EXPECT_TRUE(launcher_.last->controls.empty());
  EXPECT_EQ(Do(kAdmin, {.op = kOpControl, .control = kControlStop}), 0u);
  EXPECT_EQ(launcher_.last->controls, std::vector<std::uint32_t>{kControlStop});
}

TEST_F(TableTest, AccessListForms) {
  // These two differ only in the present flag but mean opposites: present without a list grants
  // everything to everyone, while not present refuses even uid 0.
  const SecurityDescriptor null_list{.dacl_present = true, .dacl = std::nullopt};
  const SecurityDescriptor no_list{.dacl_present = false};
  SecurityDescriptor deny = NewServiceSecurity();
  // Entries are read in order, so the deny must stand ahead of the allow entries to win. It covers
  // only the stop right; a start request passes over it and reaches the administrator's allow
  // entry.
  deny.dacl->insert(deny.dacl->begin(), Ace{.type = kAceDeny, .sid = kSidEveryone, .mask = kServiceStop});
  struct Case {
    const char* name;
    SecurityDescriptor sd;
    Caller caller;
    std::uint32_t want_right;
    bool want;
  };
  const Case cases[] = {
      {.name = "null list lets anyone in", .sd = null_list, .caller = kUser, .want_right = kServiceAllAccess, .want = true},
      {.name = "no list lets nobody in", .sd = no_list, .caller = kAdmin, .want_right = kServiceQueryStatus, .want = false},
      {.name = "new: user queries", .sd = NewServiceSecurity(), .caller = kUser, .want_right = kServiceQueryAccess, .want = true},
      {.name = "new: user may not start", .sd = NewServiceSecurity(), .caller = kUser, .want_right = kServiceStart, .want = false},
      {.name = "new: admin full", .sd = NewServiceSecurity(), .caller = kAdmin, .want_right = kServiceAllAccess, .want = true},
      {.name = "deny first wins", .sd = deny, .caller = kAdmin, .want_right = kServiceStop, .want = false},
      {.name = "deny leaves the rest", .sd = deny, .caller = kAdmin, .want_right = kServiceStart, .want = true},
  };
  for (const Case& c : cases) EXPECT_EQ(AccessGranted(c.sd, c.caller, c.want_right), c.want) << c.name;
}

TEST(MergeGrantTest, CombinesWithTheTrusteesAllowEntryOrAppends) {
  const std::vector<Ace> base = NewServiceSecurity().dacl.value();
  auto merged = MergeGrant(base, kSidInteractive, kServiceStart);
  ASSERT_EQ(merged.size(), base.size());
  // Index 2 is the interactive users' entry in a new service's list. The right is added to that
  // entry's mask, which is why the list keeps its size.
  EXPECT_EQ(merged[2].mask, kServiceQueryAccess | kServiceStart);
  EXPECT_EQ(MergeGrant(merged, kSidInteractive, kServiceStart), merged);  // twice is once

  // The only entry belongs to another trustee and is inherited, so there is nothing to merge with
  // and a new entry has to be made.
  std::vector<Ace> inherited{{.type = kAceAllow, .sid = kSidSystem, .mask = kServiceAllAccess, .inherited = true}};
  auto appended = MergeGrant(inherited, kSidInteractive, kServiceStart);
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_EQ(appended[0].sid, kSidInteractive);  // explicit before inherited
  EXPECT_TRUE(appended[1].inherited);
}

// One service is taken through its whole life, and each step relies on the state the step before
// it left behind.
TEST_F(TableTest, StartRules) {
  Create({"BFE", "Missing"});
  // "Missing" is not registered, and one such dependency is enough to refuse the start. "BFE" was
  // never created here either, yet the table knows it and answers a status query for it.
  EXPECT_EQ(Do(kAdmin, {.op = kOpStart}), kErrorServiceDependencyDeleted);
  // A change touches only the fields it sets: the binary path survives this one, as the launch
  // below shows.
  ASSERT_EQ(Do(kAdmin, {.op = kOpChangeConfig, .change = ConfigChange{.dependencies = std::vector<std::string>{"BFE"}}}), 0u);
  EXPECT_EQ(Do(kAdmin, {.op = kOpQueryStatus, .name = "BFE"}), 0u);
  EXPECT_EQ(Do(kAdmin, {.op = kOpStart}), 0u);
  EXPECT_EQ(launcher_.argvs.back(), (std::vector<std::string>{"/opt/Norvale VPN/service/norvale-service"}));
  EXPECT_EQ(Status().state, kStateStartPending);
  EXPECT_EQ(Do(kAdmin, {.op = kOpStart}), kErrorServiceAlreadyRunning);
  // A stop is refused differently by state: while start pending the service cannot accept it, and
  // once the process is gone it is not active.
  EXPECT_EQ(Do(kAdmin, {.op = kOpControl, .control = kControlStop}), kErrorServiceCannotAcceptControl);
  table_->OnStatus(launcher_.last->pid(), {.state = kStateRunning, .controls_accepted = 0x45});
  EXPECT_EQ(Status().state, kStateRunning);
  EXPECT_EQ(Status().process_id, launcher_.last->pid());
  // A clean stop: stop pending until the process is gone.
  table_->OnStatus(launcher_.last->pid(), {.state = kStateStopped});
  EXPECT_EQ(Status().state, kStateStopPending);
  table_->OnExit(launcher_.last->pid());
  EXPECT_EQ(Status().state, kStateStopped);
  EXPECT_EQ(Do(kAdmin, {.op = kOpControl, .control = kControlStop}), kErrorServiceNotActive);
  ASSERT_EQ(Do(kAdmin, {.op = kOpChangeConfig, .change = ConfigChange{.start_type = kStartDisabled}}), 0u);
  EXPECT_EQ(Do(kAdmin, {.op = kOpStart}), kErrorServiceDisabled);
  EXPECT_EQ(Do(kAdmin, {.op = kOpQueryConfig, .name = "Nope"}), kErrorServiceDoesNotExist);
}

// Deleting a running service only marks it. The entry stays, keeps the table from being idle and
// answers a second delete with its own error, until OnExit removes it.
TEST_F(TableTest, DeleteOfARunningServiceWaitsForItsEnd) {
  Create();
  const std::int64_t pid = Run();
  EXPECT_EQ(Do(kAdmin, {.op = kOpDelete}), 0u);
  EXPECT_FALSE(table_->Idle());
  EXPECT_EQ(Do(kAdmin, {.op = kOpDelete}), kErrorServiceMarkedForDelete);
  table_->OnExit(pid);
  EXPECT_TRUE(table_->Idle());
  EXPECT_EQ(Do(kAdmin, {.op = kOpQueryStatus}), kErrorServiceDoesNotExist);
}

// How each end of a run is answered; every end comes after the service ran.
TEST_F(TableTest, RecoveryFollowsTheEndOfTheRun) {
  struct Case {
    const char* name;
    bool flag;
    std::optional<ServiceStatus> report;  // nothing: the process died without reporting
    bool disabled;
    bool want_restart;
  };
  const Case cases[] = {
      {.name = "killed", .flag = true, .report = std::nullopt, .disabled = false, .want_restart = true},
      {.name = "killed without the flag", .flag = false, .report = std::nullopt, .disabled = false, .want_restart = true},
      {.name = "service-specific code", .flag = true,
       .report = ServiceStatus{.state = kStateStopped, .win32_exit_code = 1066, .service_exit_code = 1},
       .disabled = false, .want_restart = true},
      {.name = "service-specific code without the flag", .flag = false,
       .report = ServiceStatus{.state = kStateStopped, .win32_exit_code = 1066, .service_exit_code = 1},
       .disabled = false, .want_restart = false},
      {.name = "clean stop", .flag = true, .report = ServiceStatus{.state = kStateStopped}, .disabled = false,
       .want_restart = false},
      {.name = "disabled", .flag = true, .report = std::nullopt, .disabled = true, .want_restart = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fails harmlessly in the first round, when nothing is registered. Later it removes the
    // previous case's stopped service along with its failure count, so every case sees a first
    // failure and its 5000 ms delay.
    Do(kAdmin, {.op = kOpDelete});
    Create();
    SetRecovery(c.flag);
    const std::int64_t pid = Run();
    // Disabled only once it runs, because a disabled service cannot be started at all.
    if (c.disabled) {
      ASSERT_EQ(Do(kAdmin, {.op = kOpChangeConfig, .change = ConfigChange{.start_type = kStartDisabled}}), 0u);
    }
    if (c.report) table_->OnStatus(pid, *c.report);
    table_->OnExit(pid);
    EXPECT_EQ(Status().state, kStateStopped);
    // Counted after the end of the run, so that just a recovery launch can raise it: none may come
    // at 4999 ms, and exactly one at 5000 ms.
    const std::size_t launches = launcher_.argvs.size();
    clock_.Advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(launcher_.argvs.size(), launches);
    clock_.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(launcher_.argvs.size(), launches + (c.want_restart ? 1 : 0));
    if (c.want_restart) {
      EXPECT_EQ(Status().state, kStateStartPending);
      table_->OnStatus(launcher_.last->pid(), {.state = kStateStopped});  // a clean stop for the next case
      table_->OnExit(launcher_.last->pid());
    }
  }
}

TEST_F(TableTest, LaterFailuresRepeatTheLastDelayAndTheCountResetsAfterADay) {
  Create();
  SetRecovery(true);
  // The delays of failures 1..5, then one more a day later.
  const std::vector<int> want_s = {5, 15, 30, 30, 30};
  for (int delay : want_s) {
    // Run starts the service by hand, and an exit without a stopped report counts as a failure.
    // For the second failure, nothing may start at 14999 ms and one launch must come at 15000 ms.
    table_->OnExit(Run());
    const std::size_t launches = launcher_.argvs.size();
    clock_.Advance(std::chrono::seconds(delay) - std::chrono::milliseconds(1));
    EXPECT_EQ(launcher_.argvs.size(), launches) << delay;
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_EQ(launcher_.argvs.size(), launches + 1) << delay;
    table_->OnStatus(launcher_.last->pid(), {.state = kStateStopped});
    table_->OnExit(launcher_.last->pid());  // a clean stop counts nothing
  }
  // One second more than the reset period of 86400 seconds, so the next failure counts as the
  // first again.
  clock_.Advance(std::chrono::seconds(86401));
  table_->OnExit(Run());
  const std::size_t launches = launcher_.argvs.size();
  // Without the reset the delay would still be 30 seconds, so a launch after 5 proves that the
  // count started over.
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(launcher_.argvs.size(), launches + 1);
}

TEST_F(TableTest, TheDatabaseOutlivesTheTable) {
  Create();
  SetRecovery(true);
  table_ = std::make_unique<ServiceTable>(dir_ + "/services.json", launcher_, clock_);
  // The boot id equals the stored one, so the automatic service is loaded but not started; the
  // empty launch record below confirms it.
  ASSERT_FALSE(table_->Load("boot-1"));
  auto reply = table_->Handle(kAdmin, {.op = kOpQueryFailureActions, .name = kName});
  ASSERT_EQ(reply.code, 0u);
  EXPECT_TRUE(reply.flag);
  EXPECT_EQ(reply.failure_actions->actions.size(), 3u);
  EXPECT_TRUE(launcher_.argvs.empty());
  // In a new boot the automatic service starts, as at a machine start.
  table_ = std::make_unique<ServiceTable>(dir_ + "/services.json", launcher_, clock_);
  ASSERT_FALSE(table_->Load("boot-2"));
  EXPECT_EQ(launcher_.argvs.size(), 1u);
}

}  // namespace
}  // namespace norvale::platform::scm
