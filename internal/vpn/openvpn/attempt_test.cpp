// The OpenVPN walk and the server attempt against doubles of the routes, the
// management side and the filter layer (through a real engine), with the real
// attempt files and a stand-in program started in a real job.
#include "internal/vpn/openvpn/attempt.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "internal/service/store/leftovers.h"
#include "internal/vpn/engine.h"
#include "internal/vpn/openvpn/attempt_files.h"
#include "testing/vpn/saved_state.h"

namespace norvale::vpn::openvpn {
namespace {

using norvale::vpn::testing::SavedState;

namespace fs = std::filesystem;

// The adapter number that the ownedAdapter double hands out. The metric and cleanupRoute doubles
// compare their argument with it, and the filter double prints it in decimal, so a mixed-up number
// shows as a different name in the call list.
constexpr std::uint64_t kLuid = 0x6000007000000;
// Holds what the profile check asks for, a remote and a complete CA block. In the written
// configuration the client, proto and remote lines are not kept as they stand:
// ProgramRunsWithItsFilesAndLog expects only the cipher line and the CA block as kept text, with
// "udp4", the address and port 1194 as separate values.
const std::string kProfile = "client\nproto udp\nremote 203.0.113.7 1194\ncipher AES-256-GCM\n<ca>\nMIIB\n</ca>\n";

// The id serves as host too, so "relay-1" is what the updates show as server name. The country
// code is in capitals, which WalkFailuresBeforeAnyServer relies on when it asks for "jp".
catalogue::Server Relay(std::string id, std::string profile = kProfile) {
  return {.id = id, .host = id, .ip = "203.0.113.7", .country_code = "JP", .country_name = "Japan",
          .profile = std::move(profile)};
}

// A file that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a failed comparison of its contents.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Calls in order, and the failures to inject by call name.
struct Calls {
  // Guards list and inject inside the methods. Tests assign inject directly, so they must do it
  // between runs, when no attempt is calling the doubles.
  std::mutex mu;
  std::vector<std::string> list;
  std::set<std::string> inject;

  // Records the name before deciding whether to fail, so a failing call is still in the list. With
  // "metric" injected, the list reads up to and including "metric" and then goes on with the undo
  // calls.
  Error Hit(const std::string& name) {
    std::lock_guard lock(mu);
    list.push_back(name);
    if (inject.contains(name)) return Error::New("injected " + name);
    return {};
  }
  // Asks without recording. Steps such as the file operations and the device name use it, so they
  // can fail on demand yet never appear in an expected call list.
  bool Injected(const std::string& name) {
    std::lock_guard lock(mu);
    return inject.contains(name);
  }
  // Empties the list as it returns it, so the next check sees only calls made since this one. The
  // table test depends on this between its cases.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(list, {});
  }
};

// Timing records: the marks of each, and how often each wrote a line.
struct TimingLog {
  std::mutex mu;
  // One inner list for each record, in the order of creation; newTiming adds the slot before it
  // builds the record that writes there.
  std::vector<std::vector<std::string>> marks;
  std::vector<std::string> lines;
};

// Keeps an index and not a reference to its own list, because adding a further record can make the
// outer vector reallocate and move the inner lists.
class RecordingTiming final : public Timing {
 public:
  RecordingTiming(TimingLog& log, std::size_t index) : log_(log), index_(index) {}
  void mark(std::string_view step) override {
    std::lock_guard lock(log_.mu);
    log_.marks[index_].emplace_back(step);
  }
  // Const in the interface, yet it can still write, since the log is held by reference. The entry
  // is the record's index and the result, such as "0 connected"; the returned text is left empty.
  std::string line(std::string_view result) const override {
    std::lock_guard lock(log_.mu);
    log_.lines.push_back(std::to_string(index_) + " " + std::string(result));
    return {};
  }
  // Marks the entry with "failed", so a check of lines can tell a failure line from a result line
  // of the same record.
  std::string failed(const Error& err) const override {
    std::lock_guard lock(log_.mu);
    log_.lines.push_back(std::to_string(index_) + " failed " + err.text());
    return {};
  }

 private:
  TimingLog& log_;
  std::size_t index_;
};

// What the management double does.
struct DialoguePlan {
  // Default: wait for the program's end and report it.
  std::function<Error(const Context&, const ManagementSession&)> run;
  // When false, Stop neither kills the program nor waits, and reports that it did not end. The
  // attempt must then answer with "OpenVPN did not terminate" and still carry out the rest of its
  // clean-up.
  bool stop_ends = true;
};

// Stands in for the management side without a socket. It learns of the program's end through the
// session's exits, which the real job feeds, so process start and end stay real while the dialogue
// is scripted by the plan.
class FakeManagement final : public Management {
 public:
  FakeManagement(Calls& calls, DialoguePlan plan) : calls_(calls), plan_(std::move(plan)) {}
  Error Run(const Context& ctx, const ManagementSession& s) override {
    // Comes before the plan, so "dialogue" is recorded for a scripted run as well, and an injected
    // failure wins over the script.
    if (auto err = calls_.Hit("dialogue")) return err;
    if (plan_.run) return plan_.run(ctx, s);
    auto exit = s.exits->WaitTake(ctx, std::chrono::seconds(20));
    // A cancelled context is reported as itself; the other message is left for a program that
    // outlives the 20 seconds.
    if (!exit) return ctx.Err() ? ctx.Err() : Error::New("program did not end");
    // The wait took the exit out of the session. It goes back because the attempt calls Stop after
    // Run, and Stop waits for the same value; without it that wait would last the full 20 seconds
    // and report a program that did not end.
    s.exits->Put(*exit);
    return Errorf("OpenVPN process exited: {}", *exit);
  }
  bool Stop(const ManagementSession& s) override {
    // Only the record counts here: the result is dropped, so injecting "stop" changes nothing. Use
    // stop_ends to make stopping fail.
    calls_.Hit("stop");
    if (!plan_.stop_ends) return false;
    (void)s.kill();
    // A background context, because the attempt's own may already be cancelled by the time Stop
    // runs, and the wait for the killed program must not be cut short by that.
    auto exit = s.exits->WaitTake(Context::Background(), std::chrono::seconds(20));
    if (exit) s.exits->Put(*exit);
    return exit.has_value();
  }

 private:
  Calls& calls_;
  DialoguePlan plan_;
};

// Wires one set of dependencies in SetUp and lets each test bend it. The lambdas read calls_,
// plan_ and servers_ when they are called, so a test may change these after SetUp as long as it
// does so before starting the attempt. The engine is real down to its two filter functions, which
// makes its protection state worth checking.
class OpenVPNAttemptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/openvpn-attempt-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ + "/data";
    program_dir_ = root_ + "/app/openvpn";
    fs::create_directories(data_);
    fs::create_directories(program_dir_);
    // Each test gets a copy of its own, since some tests delete the program or take away its
    // execute permission.
    fs::copy_file(NORVALE_FAKE_OPENVPN, program_dir_ + "/openvpn");
    Behaviour("");

    EngineDeps ed = RealEngineDeps();
    // The adapter number is part of the recorded name: "apply 0" means that the filters are
    // applied with no adapter permitted.
    ed.applyProtection = [this](std::uint64_t luid) { return calls_.Hit("apply " + std::to_string(luid)); };
    // Appears in none of the expected lists: with the kill switch on, letting go of the adapter
    // goes through "apply 0" and the filters stay in place.
    ed.clearProtection = [this] { return calls_.Hit("clear"); };
    engine_ = std::make_unique<Engine>(nullptr, ed);
    // An Error is true when it holds a failure, so ASSERT_FALSE is the check for success, here and
    // for WritePrivateFile further down.
    ASSERT_FALSE(engine_->Prepare(SavedState(true)));
    // Drops whatever Prepare sent to the filter doubles, so that a test's list starts with the
    // attempt's own first call.
    calls_.Take();

    // The flag becomes part of the name, so a walk that asked for the catalogue unbound would
    // record "catalogue" and fail the tests that expect "catalogue bound".
    deps_.catalogue = [this](const Context&, bool bound) -> Result<std::vector<catalogue::Server>> {
      if (auto err = calls_.Hit(bound ? "catalogue bound" : "catalogue")) return err;
      return servers_;
    };
    // The gateway returns in the name of the endpoint call, and the address must reach the
    // configuration as the local address.
    deps_.physicalAdapter = [this](const Context&) -> Result<network::Adapter> {
      if (auto err = calls_.Hit("physical")) return err;
      return network::Adapter{.index = 2, .address = "192.0.2.10", .gateway = "192.0.2.1", .name = "eth0"};
    };
    deps_.ownedAdapter = [this](std::string_view name) -> Result<std::uint64_t> {
      if (auto err = calls_.Hit("owned " + std::string(name))) return err;
      return kLuid;
    };
    // Does not record its call, which is why the "device" case expects the same list as the file
    // steps around it.
    deps_.deviceName = [this](std::uint64_t) -> Result<std::string> {
      if (calls_.Injected("device")) return Error::New("injected device");
      return std::string("nvtun7");
    };
    // The injected failure returns before the engine is reached, so the "protect" case has no
    // "apply" after it and nothing to undo. On success the list shows "protect" followed by the
    // engine's own "apply" with the adapter number.
    deps_.protectAdapter = [this](std::uint64_t luid) {
      if (auto err = calls_.Hit("protect")) return err;
      return engine_->protectAdapter(luid);
    };
    // Works like protectAdapter: its own name first, then the engine's "apply", which is the order
    // the connected test expects.
    deps_.protectConnectedAdapter = [this](const Context& ctx, std::uint64_t luid) {
      if (auto err = calls_.Hit("protectConnected")) return err;
      return engine_->protectConnectedAdapter(ctx, luid);
    };
    // Has no name of its own in the list; the engine's "apply 0" is its trace. The injected
    // failure still runs the real clean-up first, so the check of the engine's state holds in that
    // case too.
    deps_.cleanupProtection = [this] {
      if (calls_.Injected("cleanupProtection")) {
        (void)engine_->cleanupProtection();
        return Error::New("injected cleanupProtection");
      }
      return engine_->cleanupProtection();
    };
    // Wrong arguments change the recorded name instead of failing on the spot, so they surface as
    // a mismatch in the call list. The expected MTU argument is 0.
    deps_.setOwnedInterface = [this](std::uint64_t luid, int mtu) {
      return calls_.Hit(luid == kLuid && mtu == 0 ? "metric" : "metric with wrong arguments");
    };
    // Address and gateway go into the name, so the comparison of lists also proves that the route
    // leads to the server through the physical adapter's gateway.
    deps_.prepareEndpointRoute = [this](const Context&, const std::string& ip, const network::Adapter& a) {
      return calls_.Hit("endpoint " + ip + " via " + a.gateway);
    };
    deps_.recoverEndpointRoute = [this] { return calls_.Hit("recover"); };
    deps_.cleanupRoute = [this](const Context& ctx, std::uint64_t luid) {
      // Its own limit, whatever became of the attempt's context.
      bool own = ctx.Deadline().has_value() && !ctx.Done();
      return calls_.Hit(luid == kLuid && own ? "cleanupRoute" : "cleanupRoute with wrong context");
    };
    // The dependency returns nothing, so an injected failure has no way out of here and only the
    // record matters.
    deps_.sendDNSThroughTunnel = [this] { (void)calls_.Hit("dns"); };
    // Adding the slot and computing its index happen under one lock, so each record gets the slot
    // just added for it.
    deps_.newTiming = [this](std::string_view protocol) -> std::unique_ptr<Timing> {
      std::lock_guard lock(timings_.mu);
      EXPECT_EQ(protocol, "openvpn");
      timings_.marks.emplace_back();
      return std::make_unique<RecordingTiming>(timings_, timings_.marks.size() - 1);
    };
    // Copies the plan when the attempt asks for its management side, so a plan set after SetUp is
    // the one used, and each attempt gets a double of its own.
    deps_.newManagement = [this] { return std::make_unique<FakeManagement>(calls_, plan_); };
    deps_.dataDir = data_;
    deps_.programPath = [this]() -> Result<std::string> { return program_dir_ + "/openvpn"; };

    // Wraps the real file operations: each one fails on demand under a short name and otherwise
    // does the real work, so clean-up is tested against real folders, descriptors and processes.
    auto inject_files = [this](AttemptFileOps& f) {
      f.createDirectory = [this](const std::string& d) -> Result<std::string> {
        if (calls_.Injected("directory")) return Error::New("injected directory");
        return CreateAttemptDirectory(d);
      };
      f.newPassword = [this]() -> Result<std::string> {
        if (calls_.Injected("password")) return Error::New("injected password");
        return NewManagementPassword();
      };
      f.writeFile = [this](const std::string& path, std::string_view data) {
        // The base name is the injection key, because the attempt folder's random part is not
        // known in advance. "auth.txt" thus hits that file in whichever folder it is written.
        std::string name = fs::path(path).filename().string();
        // The file is made before the failure, as a partial write would leave it.
        Error err = WritePrivateFile(path, data);
        if (calls_.Injected(name)) return Error::New("injected " + name);
        return err;
      };
      f.choosePort = [this]() -> Result<int> {
        if (calls_.Injected("port")) return Error::New("injected port");
        return ChooseManagementPort();
      };
      f.openLog = [this](const std::string& d) -> Result<platform::ScopedFd> {
        if (calls_.Injected("log")) return Error::New("injected log");
        return OpenAttemptLog(d);
      };
      // Passes on_exit to the real job; through it the attempt hears of the program's end, so it
      // must not be dropped here.
      f.startProgram = [this](const platform::job::StartOptions& o, std::function<void(const Error&)> on_exit)
          -> Result<std::unique_ptr<platform::job::Job>> {
        if (calls_.Injected("start")) return Error::New("injected start");
        return platform::job::Job::Start(o, std::move(on_exit));
      };
    };
    inject_files(deps_.files);
  }

  void TearDown() override { fs::remove_all(root_); }

  void Behaviour(const std::string& text) {
    fs::remove(program_dir_ + "/behaviour.txt");
    std::ofstream(program_dir_ + "/behaviour.txt") << text;
  }

  // Returns bare names, to which callers add data_. The hyphen in the prefix matters: it leaves
  // openvpn.log out, which is meant to outlive the attempt.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data_))
      if (e.path().filename().string().starts_with("openvpn-")) out.push_back(e.path().filename().string());
    return out;
  }

  // Whether this process holds openvpn.log open.
  static bool LogOpen() {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // The form with an error code is needed because an entry can vanish between listing and
      // reading; the other form would throw.
      auto target = fs::read_symlink(e.path(), ec);
      if (!ec && target.filename() == "openvpn.log") return true;
    }
    return false;
  }

  // Runs one server without the walk, so no catalogue call appears in the list. The context is
  // never cancelled: the attempt ends by itself or through the management double.
  Error RunServer(const catalogue::Server& server, std::vector<controller::Update>* updates = nullptr) {
    auto timing = deps_.newTiming("openvpn");
    return openVPNServer(deps_, Context::Background(), store::Settings{}, *timing,
                         [updates](const controller::Update& u) {
                           // Tests that do not look at updates pass none, so the pointer may be
                           // null.
                           if (updates) updates->push_back(u);
                         },
                         server);
  }

  std::string root_, data_, program_dir_;
  // Declared ahead of engine_, whose filter functions record here: members are destroyed in
  // reverse order, so the record outlives the engine.
  Calls calls_;
  TimingLog timings_;
  DialoguePlan plan_;
  std::unique_ptr<Engine> engine_;
  std::vector<catalogue::Server> servers_;
  OpenVPNDeps deps_;
};

// What the filter double records once the engine permits the adapter, as opposed to "apply 0" when
// it is let go.
const std::string kApplied = "apply " + std::to_string(kLuid);

// Breaks one step per case and compares the complete call list, so an undo that is missing,
// superfluous or out of order fails the test. The depth of the undo grows with progress: none up
// to a failed "protect", route clean-up and "apply 0" from "metric" on, and "recover" as well once
// the endpoint route has been prepared. The cases share one engine, so each must leave it as it
// found it.
TEST_F(OpenVPNAttemptTest, FailureAtEachStepUndoesWhatWasDone) {
  const std::vector<std::string> upto_endpoint = {"physical", "owned Norvale OpenVPN", "protect", kApplied, "metric",
                                                  "endpoint 203.0.113.7 via 192.0.2.1"};
  // The order is part of the check: endpoint route first, then the adapter's routes, and
  // protection last, so the adapter keeps its permit until its routes have been dealt with.
  const std::vector<std::string> full_undo = {"recover", "cleanupRoute", "apply 0"};
  // Takes the first list by value, so joining never alters the shared lists that other cases start
  // from.
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Designated initialisers must follow the order of the fields, so a new field has to fit the
  // order used in the table. Fields left out keep their defaults, such as the valid profile.
  struct Case {
    std::string name;
    std::set<std::string> inject;
    std::string profile = kProfile;
    bool stop_ends = true;
    std::string want_error;
    std::vector<std::string> want_calls;
    bool cleanup_incomplete = false;
  };
  // The profile is checked before anything is touched, hence its empty list. From "directory" to
  // "start" the lists are equal, because those steps leave no record and need the same undo. A
  // failed clean-up takes the place of the first error: with "dialogue" and "recover" injected the
  // text names "recover", and with several clean-up failures the last one is reported.
  const std::vector<Case> cases = {
      {.name = "profile", .profile = "proto udp\n", .want_error = "profile missing complete CA/remote", .want_calls = {}},
      {.name = "physical", .inject = {"physical"}, .want_error = "injected physical", .want_calls = {"physical"}},
      {.name = "adapter",
       .inject = {"owned Norvale OpenVPN"},
       .want_error = "find the OpenVPN adapter: injected owned Norvale OpenVPN",
       .want_calls = {"physical", "owned Norvale OpenVPN"}},
      {.name = "protect",
       .inject = {"protect"},
       .want_error = "injected protect",
       .want_calls = {"physical", "owned Norvale OpenVPN", "protect"}},
      {.name = "metric",
       .inject = {"metric"},
       .want_error = "injected metric",
       .want_calls = {"physical", "owned Norvale OpenVPN", "protect", kApplied, "metric", "cleanupRoute", "apply 0"}},
      {.name = "endpoint",
       .inject = {"endpoint 203.0.113.7 via 192.0.2.1"},
       .want_error = "injected endpoint 203.0.113.7 via 192.0.2.1",
       .want_calls = cat(upto_endpoint, {"cleanupRoute", "apply 0"})},
      {.name = "directory", .inject = {"directory"}, .want_error = "injected directory", .want_calls = cat(upto_endpoint, full_undo)},
      {.name = "password", .inject = {"password"}, .want_error = "injected password", .want_calls = cat(upto_endpoint, full_undo)},
      {.name = "management.txt", .inject = {"management.txt"}, .want_error = "injected management.txt",
       .want_calls = cat(upto_endpoint, full_undo)},
      {.name = "auth.txt", .inject = {"auth.txt"}, .want_error = "injected auth.txt", .want_calls = cat(upto_endpoint, full_undo)},
      {.name = "port", .inject = {"port"}, .want_error = "injected port", .want_calls = cat(upto_endpoint, full_undo)},
      {.name = "device", .inject = {"device"}, .want_error = "injected device", .want_calls = cat(upto_endpoint, full_undo)},
      {.name = "connection.ovpn", .inject = {"connection.ovpn"}, .want_error = "injected connection.ovpn",
       .want_calls = cat(upto_endpoint, full_undo)},
      {.name = "log", .inject = {"log"}, .want_error = "injected log", .want_calls = cat(upto_endpoint, full_undo)},
      {.name = "start", .inject = {"start"}, .want_error = "injected start", .want_calls = cat(upto_endpoint, full_undo)},
      {.name = "dialogue",
       .inject = {"dialogue"},
       .want_error = "injected dialogue",
       .want_calls = cat(upto_endpoint, cat({"dialogue", "stop"}, full_undo))},
      {.name = "program does not end",
       .inject = {"dialogue"},
       .stop_ends = false,
       .want_error = "tunnel cleanup incomplete: OpenVPN did not terminate",
       .want_calls = cat(upto_endpoint, cat({"dialogue", "stop"}, full_undo)),
       .cleanup_incomplete = true},
      {.name = "endpoint recovery fails",
       .inject = {"dialogue", "recover"},
       .want_error = "tunnel cleanup incomplete: injected recover",
       .want_calls = cat(upto_endpoint, cat({"dialogue", "stop"}, full_undo)),
       .cleanup_incomplete = true},
      {.name = "route clean-up fails, protection still lifted",
       .inject = {"dialogue", "cleanupRoute"},
       .want_error = "tunnel cleanup incomplete: injected cleanupRoute",
       .want_calls = cat(upto_endpoint, cat({"dialogue", "stop"}, full_undo)),
       .cleanup_incomplete = true},
      {.name = "a later clean-up failure replaces an earlier one",
       .inject = {"dialogue", "recover", "cleanupRoute", "cleanupProtection"},
       .want_error = "tunnel cleanup incomplete: injected cleanupProtection",
       .want_calls = cat(upto_endpoint, cat({"dialogue", "stop"}, full_undo)),
       .cleanup_incomplete = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole set, so no failure carries over from the case before.
    calls_.inject = c.inject;
    plan_ = DialoguePlan{.stop_ends = c.stop_ends};
    Error err = RunServer(Relay("relay-1", c.profile));
    EXPECT_EQ(err.text(), c.want_error);
    // The sentinel is checked apart from the text, since a caller tells an incomplete clean-up by
    // the error's identity and not by its wording.
    EXPECT_EQ(Is(err, controller::ErrTunnelCleanupIncomplete), c.cleanup_incomplete);
    EXPECT_EQ(calls_.Take(), c.want_calls);
    EXPECT_TRUE(Leftovers().empty());
    // The log is opened before the program starts, so this process must give up its own descriptor
    // on the failing paths as well as after a normal run.
    EXPECT_FALSE(LogOpen());
    // No adapter is held; with the kill switch on and a connection wanted the
    // full set without a tunnel permit stays, whichever step failed.
    EXPECT_EQ(engine_->protectionStateForTest(),
              (Engine::ProtectionState{.current_luid = 0, .connected = false, .desired = true, .kill = true}));
  }
}

// A missing program is noticed before the physical adapter is even looked up, so the catalogue
// request is the only call on record although two servers were tried.
TEST_F(OpenVPNAttemptTest, WithoutTheProgramEveryServerFailsUntouched) {
  fs::remove(program_dir_ + "/openvpn");
  servers_ = {Relay("relay-1"), Relay("relay-2")};
  Error err = openVPN(deps_, Context::Background(), store::Intent{.mode = "country", .country_code = "JP"},
                      store::Settings{}, [](const controller::Update&) {});
  // Compares only the beginning, as the rest of the text is the system's own wording for the
  // failed stat.
  EXPECT_TRUE(err.text().starts_with("OpenVPN executable is unavailable: stat " + program_dir_ + "/openvpn: "))
      << err.text();
  EXPECT_EQ(calls_.Take(), std::vector<std::string>{"catalogue bound"});
  EXPECT_TRUE(Leftovers().empty());
  // Both servers were tried, each with a record of its own; the first carries the catalogue step.
  std::lock_guard lock(timings_.mu);
  ASSERT_EQ(timings_.marks.size(), 2u);
  EXPECT_EQ(timings_.marks[0], std::vector<std::string>{"catalogue"});
  EXPECT_EQ(timings_.marks[1], std::vector<std::string>{});
  EXPECT_EQ(timings_.lines.size(), 2u);
}

TEST_F(OpenVPNAttemptTest, WalkFailuresBeforeAnyServer) {
  servers_ = {Relay("relay-1")};
  // The lower-case code does not match the server's "JP", so the list of eligible servers is empty
  // and the walk ends without an attempt.
  Error err = openVPN(deps_, Context::Background(), store::Intent{.mode = "country", .country_code = "jp"},
                      store::Settings{}, [](const controller::Update&) {});
  EXPECT_EQ(err.text(), "no eligible OpenVPN servers");
  EXPECT_EQ(calls_.Take(), std::vector<std::string>{"catalogue bound"});

  calls_.inject = {"catalogue bound"};
  // The catalogue fails before any server is chosen, so an empty intent will do. Its error comes
  // back unchanged.
  err = openVPN(deps_, Context::Background(), store::Intent{}, store::Settings{}, [](const controller::Update&) {});
  EXPECT_EQ(err.text(), "injected catalogue bound");
}

// The files have to be read from inside the dialogue, while the program is running, because the
// attempt folder is gone by the time RunServer returns. Only copies taken there can be compared
// afterwards.
TEST_F(OpenVPNAttemptTest, ProgramRunsWithItsFilesAndLog) {
  const std::string record = root_ + "/record.txt";
  Behaviour("record " + record + "\nstdout to standard output\nstderr to standard error\nexit 3\n");
  std::map<std::string, std::pair<unsigned, std::string>> files;  // name -> (mode, contents)
  std::string password;
  std::string dir;
  int port = 0;
  plan_.run = [&](const Context& ctx, const ManagementSession& s) -> Error {
    password = s.password;
    port = s.port;
    for (const auto& d : Leftovers()) dir = d;
    {
      // The mask 07777 removes the file type from the mode and leaves the permission bits with
      // setuid, setgid and sticky, so an unexpected special bit would fail the comparison too.
      struct stat st {};
      ::stat((data_ + "/" + dir).c_str(), &st);
      files[dir] = {st.st_mode & 07777, ""};
      for (const auto& e : fs::directory_iterator(data_ + "/" + dir)) {
        ::lstat(e.path().c_str(), &st);
        files[e.path().filename().string()] = {st.st_mode & 07777, ReadFile(e.path())};
      }
    }
    // Waiting for the end before returning lets the program finish its record and its output, and
    // carries its exit status into the error that the test expects.
    auto exit = s.exits->WaitTake(ctx, std::chrono::seconds(20));
    if (!exit) return Error::New("program did not end");
    s.exits->Put(*exit);
    return Errorf("OpenVPN process exited: {}", *exit);
  };
  std::vector<controller::Update> updates;
  Error err = RunServer(Relay("relay-1"), &updates);
  EXPECT_EQ(err.text(), "OpenVPN process exited: exit status 3");

  // The folder itself and three files; a further file in the attempt folder would raise the count.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_TRUE(dir.starts_with("openvpn-"));
  EXPECT_EQ(files[dir].first, 0700u);
  // The password is 64 lower-case hexadecimal digits. The file holds it with a newline at the end,
  // while the session gets it without.
  ASSERT_EQ(password.size(), 64u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(files["management.txt"], std::make_pair(0600u, password + "\n"));
  EXPECT_EQ(files["auth.txt"], std::make_pair(0600u, std::string("qzx\nqzx\n")));
  const std::string attempt = data_ + "/" + dir;
  // Built with the same function as the attempt's own file, so this checks the values passed in
  // and not the layout. Port and folder differ from run to run and are taken from the dialogue.
  EXPECT_EQ(files["connection.ovpn"],
            std::make_pair(0600u, ConnectionConfigText({.kept = "cipher AES-256-GCM\n<ca>\nMIIB\n</ca>\n",
                                                        .transport = "udp4",
                                                        .server_ip = "203.0.113.7",
                                                        .port = 1194,
                                                        .local_address = "192.0.2.10",
                                                        .auth_path = attempt + "/auth.txt",
                                                        .management_port = port,
                                                        .management_path = attempt + "/management.txt",
                                                        .device_name = "nvtun7"})));

  // The program's argv, working directory and descriptors.
  std::string rec = ReadFile(record);
  std::string program = program_dir_ + "/openvpn";
  // One search for the joined lines, so the arguments must follow one another directly and in this
  // order.
  EXPECT_NE(rec.find("arg " + program + "\narg --config\narg " + attempt + "/connection.ovpn\n"), std::string::npos)
      << rec;
  EXPECT_NE(rec.find("cwd " + program_dir_ + "\n"), std::string::npos) << rec;
  // Gathers each descriptor line of the record, so the equality below also proves that nothing
  // else was inherited: one leaked descriptor would add a fourth entry.
  std::vector<std::string> fds;
  std::istringstream lines(rec);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("fd ")) fds.push_back(l);
  // The record holds resolved paths, so the expected one is made canonical; otherwise a symbolic
  // link on the way to the data folder would make them differ.
  std::string log = fs::canonical(data_).string() + "/openvpn.log";
  EXPECT_EQ(fds, (std::vector<std::string>{"fd 0 /dev/null", "fd 1 " + log, "fd 2 " + log})) << rec;

  // Both outputs in the log, which is private.
  std::string text = ReadFile(data_ + "/openvpn.log");
  EXPECT_NE(text.find("to standard output\n"), std::string::npos);
  EXPECT_NE(text.find("to standard error\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data_ + "/openvpn.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Only "connecting" comes from the attempt itself. This dialogue never reports a connection, so
  // no second update may follow.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].state, "connecting");
  EXPECT_EQ(updates[0].protocol, "openvpn");
  EXPECT_EQ(updates[0].country_code, "JP");
  EXPECT_EQ(updates[0].country_name, "Japan");
  EXPECT_EQ(updates[0].server_name, "relay-1");
  EXPECT_TRUE(Leftovers().empty());
}

// A server that fails before connecting leaves the walk free to try the next. Once connected() has
// run, the end of the session ends the walk: relay-2 is never tried, and there is a single timing
// record.
TEST_F(OpenVPNAttemptTest, ConnectedEndsTheWalkAndRunsTheCallbackOnce) {
  servers_ = {Relay("relay-1"), Relay("relay-2")};
  plan_.run = [](const Context&, const ManagementSession& s) -> Error {
    // Protection for the connected adapter and DNS are set inside this call, and the update comes
    // after it, so "connected" is not announced before both are in place.
    if (auto err = s.connected()) return err;
    s.update({.state = "connected", .protocol = "openvpn", .server_name = s.server->host});
    return Error::New("OpenVPN session ended: ping-restart");
  };
  std::vector<std::string> states;
  Error err = openVPN(deps_, Context::Background(), store::Intent{.mode = "fastest", .protocol = "openvpn"},
                      store::Settings{}, [&](const controller::Update& u) { states.push_back(u.state); });
  EXPECT_EQ(err.text(), "OpenVPN session ended: ping-restart");
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected"}));
  auto calls = calls_.Take();
  // If "dialogue" were missing, find would return the end and this list would be empty, which the
  // comparison reports.
  std::vector<std::string> after_dialogue(std::find(calls.begin(), calls.end(), "dialogue"), calls.end());
  EXPECT_EQ(after_dialogue, (std::vector<std::string>{"dialogue", "protectConnected", kApplied, "dns", "stop",
                                                      "recover", "cleanupRoute", "apply 0"}));
  std::lock_guard lock(timings_.mu);
  ASSERT_EQ(timings_.marks.size(), 1u);
  // "catalogue" belongs to the walk and lands in the first server's record; the remaining marks
  // follow the steps of the attempt in order.
  EXPECT_EQ(timings_.marks[0], (std::vector<std::string>{"catalogue", "physical", "adapter", "protect", "metric",
                                                         "endpoint", "tunnel", "protectConnected"}));
  // The connected line and no failure line.
  EXPECT_EQ(timings_.lines, std::vector<std::string>{"0 connected"});
}

TEST_F(OpenVPNAttemptTest, TheWindowsFormNamesTheTapAdapter) {
  // Without a device name function the attempt writes the form that names the adapter, in place of
  // a device name such as "nvtun7".
  deps_.deviceName = nullptr;
  std::string config;
  plan_.run = [&](const Context&, const ManagementSession&) -> Error {
    // Read during the dialogue, since the configuration is deleted together with the attempt
    // folder.
    for (const auto& dir : Leftovers()) config = ReadFile(data_ + "/" + dir + "/connection.ovpn");
    return Error::New("done");
  };
  EXPECT_EQ(RunServer(Relay("relay-1")).text(), "done");
  EXPECT_NE(config.find("dev tun\nwindows-driver tap-windows6\ndisable-dco\ndev-node \"Norvale OpenVPN\"\n"),
            std::string::npos)
      << config;
}

TEST_F(OpenVPNAttemptTest, AProgramThatCannotRunFailsTheStart) {
  // With no execute bit at all, exec is refused even for root, so the result does not depend on
  // who runs the tests. The failure must come back from the start itself, not as the exit status
  // of a child.
  fs::permissions(program_dir_ + "/openvpn", fs::perms::owner_read | fs::perms::owner_write);
  Error err = RunServer(Relay("relay-1"));
  EXPECT_EQ(err.text(), "start program: exec: Permission denied");
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(LogOpen());
}

TEST_F(OpenVPNAttemptTest, ARestartRemovesALeftoverAttemptFolder) {
  // Uses the attempt's own functions to leave a folder behind, so the name that RemoveLeftovers
  // looks for cannot drift from the one attempts really use.
  auto dir = CreateAttemptDirectory(data_);
  ASSERT_TRUE(dir.ok());
  ASSERT_FALSE(WritePrivateFile(*dir + "/auth.txt", "qzx\nqzx\n"));
  // The callback receives messages about trouble during the removal; one message is enough to fail
  // the test.
  store::RemoveLeftovers(data_, [](std::string_view m) { ADD_FAILURE() << m; });
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace norvale::vpn::openvpn

namespace norvale::vpn::openvpn {
namespace {

// The real management side against the stand-in program, which serves the
// port it was configured with: the owner check runs against a real child.
TEST_F(OpenVPNAttemptTest, TheProgramsOwnManagementInterface) {
  deps_.newManagement = nullptr;
  const std::string record = root_ + "/record.txt";
  // The script is played in order. The byte count 1,1 arrives before CONNECTED and must not lead
  // to an update; 100,200 arrives after it and must. RECONNECTING then ends the session, and its
  // reason becomes the end of the error text.
  Behaviour("record " + record +
            "\nmanagement\n"
            "mgmt ENTER PASSWORD:SUCCESS: password is correct\n"
            "mgmt >HOLD:Waiting for hold release:0\n"
            "mgmt >BYTECOUNT:1,1\n"
            "mgmt >STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,203.0.113.7,1194,,\n"
            "mgmt >BYTECOUNT:100,200\n"
            "mgmt >STATE:1700000001,RECONNECTING,ping-restart,,,,,\n");
  std::vector<controller::Update> updates;
  Error err = RunServer(Relay("relay-1"), &updates);
  EXPECT_EQ(err.text(), "OpenVPN session ended: ping-restart");
  // State and both counters in one string, so that an update with the right state but stale
  // counters is caught as well.
  std::vector<std::string> seen;
  for (const auto& u : updates)
    seen.push_back(u.state + " " + std::to_string(u.bytes_in) + " " + std::to_string(u.bytes_out));
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting 0 0", "connected 0 0", "connected 100 200"}));
  std::string rec = ReadFile(record);
  EXPECT_NE(rec.find("password ok\n"), std::string::npos) << rec;
  // The program ended on "signal SIGTERM" alone.
  EXPECT_NE(rec.find("sigterm\n"), std::string::npos) << rec;
  auto calls = calls_.Take();
  // Exactly once, although further state and byte count lines follow the one that connects.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "protectConnected"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "dns"), 1);
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace norvale::vpn::openvpn
