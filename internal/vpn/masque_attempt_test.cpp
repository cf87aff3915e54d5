// The MASQUE attempt on doubles: a scripted session facade, a fake clock, and
// recording store, route and filter doubles. One ordered record of every call
// shows what was made, what was undone and in which order.
#include "internal/vpn/masque_attempt.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "internal/vpn/engine.h"
#include "orvik/libtunnel/tunnel.h"
#include "testing/vpn/saved_state.h"

namespace norvale::vpn {
namespace {

using norvale::vpn::testing::SavedState;

using controller::ErrTunnelCleanupIncomplete;
using controller::Update;

constexpr std::uint64_t kMasqueLuid = 0x6000007000000;
const std::string kLuidText = std::to_string(kMasqueLuid);
// The key text is a marker: tests search error texts and log lines for SECRET to show that no part
// of the document leaks.
const std::string kDocument = R"({"private_key":"SECRET-KEY-MATERIAL","ipv4":"172.16.0.2"})";
// ENOENT makes this the not-exist error, the one load failure that leads to enrolment.
const Error kMissing = Error::Sys(ENOENT, "open masque.dpapi");

class Harness;

// Stands in for the tunnel adapter: it reports a scripted LUID and records its closing. Close is
// defined further down because it needs the complete Harness.
struct RecordingTun : TunDevice, LuidReporter {
  RecordingTun(Harness& h, std::uint64_t luid) : h_(h), luid_(luid) {}
  Error Close() override;
  std::uint64_t LUID() const override { return luid_; }
  Harness& h_;
  std::uint64_t luid_;
};

// The script and the record for one test. The attempt runs on a second thread while the test's
// thread moves the clock, so the call and log lists are locked. Scripted values are set before the
// run, and updates are read after it has been joined.
class Harness {
 public:
  Harness() {
    SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    }, LogZone::kUtc);
  }
  ~Harness() {
    // The log sink captures this object, so it is removed before the members go away.
    ResetLogOutput();
    if (pipe_read_ >= 0) ::close(pipe_read_);
  }

  // Scripting.
  Result<std::string> stored = kMissing;
  // An empty error lets its operation succeed; a set one is what that operation returns.
  Error load_error, client_error, enroll_error, save_error, physical_error, listen_error, create_error, start_error;
  Error setup_error, cleanup_route_error;
  // Zero makes the engine report an adapter without a LUID.
  std::uint64_t luid = kMasqueLuid;
  // One entry per poll, with the last one repeated. The default therefore never leaves the
  // connecting state and runs into the handshake limit.
  std::vector<std::int32_t> states = {orvik::libtunnel::StateConnecting};
  std::string last_error;
  bool stop_overruns = false;
  std::set<std::string> failing_filters;  // "apply <luid>" or "clear"
  // Called with the poll's number, counted from 0, before that poll's state is returned.
  std::function<void(int call)> on_state;

  int enrolls = 0;

  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<Update> updates;

  // True when the attempt's socket has been closed.
  bool SocketClosed() const {
    char c;
    // The attempt holds the pipe's write end as its socket, and a read returns 0 only once every
    // write end is closed.
    return pipe_read_ >= 0 && ::read(pipe_read_, &c, 1) == 0;
  }

  // Starts from the real dependencies and replaces those listed here; whatever is not assigned
  // stays real.
  EngineDeps Deps() {
    EngineDeps d = RealEngineDeps();
    d.applyProtection = [this](std::uint64_t l) { return Filter("apply " + std::to_string(l)); };
    d.clearProtection = [this] { return Filter("clear"); };
    d.physicalAdapter = [](const Context&) -> Result<network::Adapter> { return network::Adapter{.index = 2}; };
    d.createTun = [this](std::string_view, const platform::wfp::Guid&, int) -> Result<std::unique_ptr<TunDevice>> {
      // Recorded before the scripted error is checked, here and in the other doubles, so a failing
      // call still shows in the list.
      Record("create");
      if (create_error) return create_error;
      return std::unique_ptr<TunDevice>(std::make_unique<RecordingTun>(*this, luid));
    };
    d.openVPN = [this](Engine&, const Context&, const store::Intent&, const store::Settings&,
                       const controller::ProgressFunc&) {
      // Leaves a trace in the record, so an unwanted fallback to OpenVPN would show up in the
      // expected calls.
      Record("openvpn");
      return Error::New("openvpn failed");
    };
    return d;
  }

  // The lambdas capture this harness, so the record must not outlive it. Loading credentials,
  // building the client and finding the physical adapter are not recorded, which is why a run with
  // stored credentials begins with "listen".
  MasqueOps Ops() {
    return {
        .loadCredentials = [this]() -> Result<std::string> {
          if (load_error) return load_error;
          return stored;
        },
        .saveCredentials = [this](std::string_view text) -> Error {
          Record("save");
          if (save_error) return save_error;
          // The next load then succeeds, as it would after a real save, so a second attempt has no
          // reason to enrol.
          stored = std::string(text);
          return {};
        },
        .newBoundClient = [this](const Context&) -> Result<network::Client> {
          if (client_error) return client_error;
          return network::Client(network::TransportSource{}, {});
        },
        .enroll = [this](const Context& ctx, const network::Client&, std::string_view name, std::string_view locale,
                         std::string_view model) -> Result<std::string> {
          ++enrolls;
          Record(fmt::format("enroll {}|{}|{}", name, locale, model));
          // The tests' own contexts carry no deadline, so one found here must come from the
          // attempt's enrolment limit.
          EXPECT_TRUE(ctx.Deadline().has_value());
          if (enroll_error) return enroll_error;
          return kDocument;
        },
        .physicalAdapter = [this](const Context&) -> Result<network::Adapter> {
          if (physical_error) return physical_error;
          return network::Adapter{.index = 2, .address = "192.0.2.10"};
        },
        .listenUDP = [this](const network::Adapter&) -> Result<network::OwnedFd> {
          Record("listen");
          if (listen_error) return listen_error;
          int fds[2];
          EXPECT_EQ(::pipe(fds), 0);
          // The read end stays with the harness, and the write end goes to the attempt in place of
          // a UDP socket.
          pipe_read_ = fds[0];
          return network::OwnedFd(fds[1]);
        },
        .startDevice = [this](std::string_view document, std::shared_ptr<platform::tun::Device>,
                              int fd) -> Error {
          // The local owner closes the descriptor on every way out, which keeps the contract that
          // startDevice owns it even when it fails.
          network::OwnedFd owned(fd);  // the session's from here on
          Record("start");
          // The session gets the document as it was stored.
          EXPECT_EQ(document, stored.ok() ? *stored : std::string());
          if (start_error) return start_error;
          // A successful start leads to polling, which waits with two timers pending: the tick and
          // the handshake limit.
          want_timers_ = 2;
          return {};
        },
        .stop = [this] { Record("stop"); },
        .stopAndWait = [this](const Context& ctx) -> Error {
          Record("stopAndWait");
          // From here on only an overrunning stop waits on the clock.
          want_timers_ = stop_overruns ? 1 : 0;
          if (!stop_overruns) return {};
          // The single timer is the deadline of the stop context. The fake clock reaches the 15 s
          // limit after 60 steps of 250 ms.
          ctx.Wait();
          return ctx.Err();
        },
        .stateNow = [this] {
          int call = state_calls_++;
          if (on_state) on_state(call);
          // With {2, 0}, poll 0 gives 2, poll 1 gives 0, and every later poll gives 0 again.
          return states[std::min<std::size_t>(static_cast<std::size_t>(call), states.size() - 1)];
        },
        .lastError = [this] { return last_error; },
        .bytesIn = [this] { return std::int64_t{100} * state_calls_; },
        .bytesOut = [this] { return std::int64_t{10} * state_calls_; },
        .setupRoute = [this](const Context&, std::uint64_t l, std::string_view address) -> Error {
          Record(fmt::format("setup {} {}", l, address));
          if (setup_error) return setup_error;
          // Once the tunnel is up the handshake timer is stopped, and only the tick is left to
          // wait for.
          want_timers_ = 1;
          return {};
        },
        .cleanupRoute = [this](const Context& ctx, std::uint64_t l) -> Error {
          Record("cleanupRoute " + std::to_string(l));
          // The clean-up must bring a fresh context, even when the attempt ended because its own
          // was cancelled.
          EXPECT_FALSE(ctx.Done());
          return cleanup_route_error;
        },
    };
  }

  // Runs one attempt on `engine` with the kill switch as given, moving the
  // fake clock one poll interval at a time while the attempt waits on it.
  Error Attempt(Engine& engine, const Context& ctx) {
    MasqueOps ops = Ops();
    return Drive([&] {
      return masqueAttempt(engine, ctx, [this](const Update& u) { updates.push_back(u); }, ops);
    });
  }

  // Runs fn on a second thread and plays the passing of time for it. The clock moves only when the
  // expected number of timers is pending, so the attempt is already waiting when a step comes. The
  // short real timeout lets the loop read the expected number again, since it changes as the
  // attempt moves on.
  Error Drive(const std::function<Error()>& fn) {
    std::atomic<bool> done{false};
    // Reset because a test may drive the same harness twice. The poll counter is not reset and
    // carries on.
    want_timers_ = 0;
    Error result;
    std::thread t([&] {
      result = fn();
      // Set after the result is stored; the loop above the join ends on it.
      done = true;
    });
    while (!done) {
      int want = want_timers_;
      if (want > 0 && clock.WaitForTimers(static_cast<std::size_t>(want), std::chrono::milliseconds(20)) && !done)
        clock.Advance(kMasquePollInterval);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Only after the join may the result and the updates be read without a lock.
    t.join();
    return result;
  }

  FakeClock clock;

 private:
  Error Filter(std::string call) {
    // The script names the plain call, while the record adds a suffix, so "apply 0" in the set
    // shows up as "apply 0 (failed)".
    bool fail = failing_filters.contains(call);
    Record(call + (fail ? " (failed)" : ""));
    return fail ? Error::New("filter engine refused") : Error();
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> log_;
  std::atomic<int> state_calls_{0};
  // How many timers the attempt should have pending while it waits. Zero keeps Drive from moving
  // the clock. Written by the doubles on the attempt's thread and read by Drive.
  std::atomic<int> want_timers_{0};
  int pipe_read_ = -1;
};

Error RecordingTun::Close() {
  h_.Record("close device");
  return {};
}

// An engine whose policy wants a connection; the Prepare call itself is not
// part of the record.
struct Subject {
  // Declared before the engine so that it is destroyed after it: the engine's dependencies capture
  // the harness.
  Harness h;
  std::unique_ptr<Engine> engine;
  explicit Subject(bool kill = true) {
    engine = std::make_unique<Engine>(nullptr, h.Deps());
    // Prepare returns an empty error on success, which tests as false.
    EXPECT_FALSE(engine->Prepare(SavedState(kill)));
  }
  std::vector<std::string> CallsAfterPrepare() {
    auto calls = h.Calls();
    // Drops exactly one entry, so it relies on Prepare having made a single recorded filter call.
    calls.erase(calls.begin());
    return calls;
  }
  Error Attempt() { return h.Attempt(*engine, Context::Background(h.clock)); }
};

bool HasLine(const std::vector<std::string>& log, std::string_view needle) {
  for (const auto& l : log)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

const std::string kApply = "apply " + kLuidText;
const std::string kSetup = "setup " + kLuidText + " 172.16.0.2";
const std::string kCleanupRoute = "cleanupRoute " + kLuidText;

TEST(MasqueAttempt, FirstRunEnrollsOnceAndTheNextUsesTheSavedCredentials) {
  Subject s;
  // The first poll finds the handshake pending, the second and third find the session connected,
  // and the fourth finds it ended.
  s.h.states = {1, 2, 2, 0};
  Error first = s.Attempt();
  EXPECT_EQ(first.text(), "MASQUE session ended");
  EXPECT_EQ(s.h.enrolls, 1);
  ASSERT_TRUE(s.h.stored.ok());
  EXPECT_EQ(*s.h.stored, kDocument);
  // The adapter's filters are applied twice, once before the session starts and again after the
  // handshake. "apply 0" at the end is the protection without a tunnel adapter. No "close device"
  // appears, because a started session is stopped and waited for instead.
  EXPECT_EQ(s.CallsAfterPrepare(),
            (std::vector<std::string>{"enroll Norvale Windows|en_US|PC", "save", "listen", "create", kApply, "start",
                                      kApply, kSetup, "stopAndWait", kCleanupRoute, "apply 0"}));

  // The order of updates: connecting, then one "connected" per tick in state 2
  // with that tick's counters.
  ASSERT_EQ(s.h.updates.size(), 3u);
  EXPECT_EQ(s.h.updates[0].state, "connecting");
  EXPECT_EQ(s.h.updates[0].bytes_in, 0);
  for (const auto& u : s.h.updates) {
    EXPECT_EQ(u.protocol, "masque");
    EXPECT_EQ(u.server_name, "Fastest");
    EXPECT_EQ(u.country_code, "");
  }
  EXPECT_EQ(s.h.updates[1].state, "connected");
  // The first connected tick is the second poll, hence 2 × 100 bytes in and 2 × 10 out.
  EXPECT_EQ(s.h.updates[1].bytes_in, 200);
  EXPECT_EQ(s.h.updates[1].bytes_out, 20);
  EXPECT_EQ(s.h.updates[2].bytes_in, 300);

  // One timing line, all seven steps, and no failure line.
  auto log = s.h.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(HasLine(log, "connect timing protocol=masque result=connected credentials="));
  // Each search starts at the previous match, so the loop checks the order of the steps as well as
  // their presence. The leading space makes a match begin at a field name.
  std::size_t at = 0;
  for (std::string step : {"credentials=", "physical=", "adapter=", "protect=", "handshake=", "protectConnected=",
                           "setup=", "total="}) {
    auto next = log[0].find(" " + step, at);
    ASSERT_NE(next, std::string::npos) << step << " in " << log[0];
    at = next;
  }
  EXPECT_EQ(log[0].find("SECRET"), std::string::npos);

  s.h.updates.clear();
  // The poll counter carries on from the first run and is past the end of the list, so the first
  // poll of this run already gives 0 and the session ends without connecting.
  Error second = s.Attempt();
  EXPECT_EQ(second.text(), "MASQUE session ended");
  EXPECT_EQ(s.h.enrolls, 1);
}

TEST(MasqueAttempt, TheTunnelAddressIsReadLeniently) {
  // The member name matches without regard to case and the last match wins,
  // as the session start reads the same document.
  struct Case {
    std::string name;
    std::string document;
  };
  const Case cases[] = {
      {"lower case", R"({"private_key":"SECRET","ipv4":"172.16.0.2"})"},
      {"upper case", R"({"private_key":"SECRET","IPV4":"172.16.0.2"})"},
      {"mixed case", R"({"Private_Key":"SECRET","IpV4":"172.16.0.2"})"},
      {"the last match wins", R"({"ipv4":"10.9.9.9","Ipv4":"172.16.0.2"})"},
      {"unknown members ignored", R"({"ipv4":"172.16.0.2","extra":{"x":[1,2]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subject s;
    s.h.stored = c.document;
    // The session has to be connected for one poll, because the address is only used when the
    // route is set up.
    s.h.states = {1, 2, 0};
    EXPECT_EQ(s.Attempt().text(), "MASQUE session ended");
    auto calls = s.CallsAfterPrepare();
    EXPECT_NE(std::find(calls.begin(), calls.end(), kSetup), calls.end()) << "the interface gets 172.16.0.2";
  }
}

TEST(MasqueAttempt, HowASessionEnds) {
  struct Case {
    std::string name;
    std::vector<std::int32_t> states;
    std::string last_error;
    Error setup_error;
    std::string want;
    // False once the tunnel came up, since that attempt has already logged its connected line.
    bool want_failure_line;
  };
  const Case cases[] = {
      {"ended after the handshake", {1, 2, 0}, "", {}, "MASQUE session ended", false},
      {"error after the handshake", {2, 2, 3}, "quic: idle timeout", {}, "MASQUE session ended: quic: idle timeout",
       false},
      {"ended before the handshake", {1, 3}, "handshake refused", {}, "MASQUE session ended: handshake refused", true},
      {"set-up failed", {2}, "", Error::New("add tunnel route: access denied"), "add tunnel route: access denied",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subject s;
    s.h.stored = kDocument;
    s.h.states = c.states;
    s.h.last_error = c.last_error;
    s.h.setup_error = c.setup_error;
    EXPECT_EQ(s.Attempt().text(), c.want);
    auto calls = s.CallsAfterPrepare();
    ASSERT_GE(calls.size(), 3u);
    // The three teardown calls are the same in every case. A failed set-up goes through
    // stopAndWait too, because the session was already running.
    EXPECT_EQ((std::vector<std::string>(calls.end() - 3, calls.end())),
              (std::vector<std::string>{"stopAndWait", kCleanupRoute, "apply 0"}));
    EXPECT_EQ(HasLine(s.h.Log(), "result=failed"), c.want_failure_line);
    if (c.want_failure_line) {
      EXPECT_TRUE(HasLine(s.h.Log(), "error=\"" + c.want + "\""));
    }
  }
}

// The default script never leaves the connecting state, so only the limit can end the run: 35 s in
// steps of 250 ms is 140 steps.
TEST(MasqueAttempt, HandshakeTimesOutAfter35Seconds) {
  Subject s;
  s.h.stored = kDocument;
  SteadyTime start = s.h.clock.Steady();
  Error err = s.Attempt();
  EXPECT_EQ(err.text(), "MASQUE handshake timed out");
  EXPECT_GE(s.h.clock.Steady() - start, kMasqueHandshakeLimit);
  EXPECT_EQ(s.CallsAfterPrepare(),
            (std::vector<std::string>{"listen", "create", kApply, "start", "stopAndWait", kCleanupRoute, "apply 0"}));
  // The only update is "connecting", because progress is reported for connected ticks alone.
  ASSERT_EQ(s.h.updates.size(), 1u);
  auto log = s.h.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(HasLine(log, "result=failed credentials="));
  EXPECT_TRUE(HasLine(log, " protect="));
  // A step appears in the line only once it was reached, and the handshake is marked on the first
  // connected tick.
  EXPECT_FALSE(HasLine(log, "handshake="));
  EXPECT_TRUE(HasLine(log, "error=\"MASQUE handshake timed out\""));
}

TEST(MasqueAttempt, CancelBeforeTheHandshakeCleansUpAndRunTriesNoOpenVpn) {
  Subject s;
  s.h.stored = kDocument;
  auto cancellable = WithCancel(Context::Background(s.h.clock));
  Context ctx = cancellable.first;
  CancelFunc cancel = cancellable.second;
  s.h.on_state = [&cancel](int call) {
    // Cancels during the second poll. That poll still sees a connecting session and returns
    // nothing, and the loop then notices the ended context.
    if (call == 1) cancel();
  };
  MasqueOps ops = s.h.Ops();
  EngineDeps deps = s.h.Deps();
  // The engine's MASQUE dependency is pointed at the doubles. The record is captured by reference
  // and has to live until Drive returns.
  deps.masque = [&ops](Engine& e, const Context& c, const controller::ProgressFunc& u) {
    return masqueAttempt(e, c, u, ops);
  };
  Engine engine(nullptr, deps);
  ASSERT_FALSE(engine.Prepare(SavedState(true)));
  store::Intent intent;
  intent.mode = "fastest";
  Error err = s.h.Drive([&] { return engine.Run(ctx, intent, {}, [](const Update&) {}); });
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.text();
  auto calls = s.h.Calls();
  calls.erase(calls.begin(), calls.begin() + 2);  // both Prepare calls
  // There is no "openvpn" entry: a cancelled run does not fall back, yet it goes through the full
  // clean-up.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"listen", "create", kApply, "start", "stopAndWait", kCleanupRoute, "apply 0"}));
  // Zero means that the protection no longer names the tunnel adapter.
  EXPECT_EQ(engine.protectionStateForTest().current_luid, 0u);
}

TEST(MasqueAttempt, StopAndWaitOverrunLeavesEverythingInPlace) {
  Subject s;
  s.h.stored = kDocument;
  s.h.states = {2, 0};
  s.h.stop_overruns = true;
  Error err = s.Attempt();
  EXPECT_TRUE(Is(err, ErrTunnelCleanupIncomplete));
  EXPECT_EQ(err.text(), "tunnel cleanup incomplete: context deadline exceeded");
  // The list stops at stopAndWait: neither the route clean-up nor "apply 0" follows a session that
  // did not stop in time.
  EXPECT_EQ(s.CallsAfterPrepare(),
            (std::vector<std::string>{"listen", "create", kApply, "start", kApply, kSetup, "stopAndWait"}));
  // The protection still names the adapter and counts it as connected, matching the filters left
  // in place.
  EXPECT_EQ(s.engine->protectionStateForTest().current_luid, kMasqueLuid);
  EXPECT_TRUE(s.engine->protectionStateForTest().connected);
}

TEST(MasqueAttempt, CleanupFailuresWrapAndTheLaterOneWins) {
  struct Case {
    std::string name;
    Error route_error;
    bool protection_fails;
    std::string want;
  };
  const Case cases[] = {
      {"route clean-up fails", Error::New("delete route: access denied"), false,
       "tunnel cleanup incomplete: delete route: access denied"},
      {"both fail", Error::New("delete route: access denied"), true,
       "tunnel cleanup incomplete: filter engine refused"},
      {"protection fails", {}, true, "tunnel cleanup incomplete: filter engine refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subject s;
    s.h.stored = kDocument;
    s.h.states = {2, 0};
    s.h.cleanup_route_error = c.route_error;
    // Added after Subject has run Prepare, so only the filter call made by the clean-up fails.
    if (c.protection_fails) s.h.failing_filters.insert("apply 0");
    Error err = s.Attempt();
    EXPECT_TRUE(Is(err, ErrTunnelCleanupIncomplete));
    // Each failure is wrapped around the session's result, not around the earlier failure, so with
    // both failing only the filter's text remains.
    EXPECT_EQ(err.text(), c.want);
    auto calls = s.CallsAfterPrepare();
    EXPECT_EQ(calls.back(), c.protection_fails ? "apply 0 (failed)" : "apply 0");
    // These sessions had connected before they ended, so even a failed clean-up adds no failure
    // line.
    EXPECT_FALSE(HasLine(s.h.Log(), "result=failed"));
  }
}

// Each case stops the attempt one step further on. The expected calls end at the failing step,
// plus the closing of a device that was already made.
TEST(MasqueAttempt, FailuresBeforeTheSession) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> arrange;
    std::string want;
    std::vector<std::string> want_calls;
    // Tells whether the attempt got as far as holding a socket, which it must then have closed by
    // the time it returns.
    bool socket_opened;
  };
  const Error kDisk = Error::New("read masque.dpapi: input/output error");
  const Case cases[] = {
      {"credentials unreadable", [&](Harness& h) { h.load_error = kDisk; },
       "MASQUE enrollment: read masque.dpapi: input/output error", {}, false},
      {"no bound client",
       [](Harness& h) {
         h.stored = kMissing;
         h.client_error = Error::New("no physical network");
       },
       "no physical network", {}, false},
      {"enrolment refused",
       [](Harness& h) {
         h.stored = kMissing;
         h.enroll_error = Error::New("register: status 403");
       },
       "MASQUE enrollment: register: status 403", {"enroll Norvale Windows|en_US|PC"}, false},
      {"save failed",
       [](Harness& h) {
         h.stored = kMissing;
         h.save_error = Error::New("disk full");
       },
       "MASQUE enrollment: disk full",
       {"enroll Norvale Windows|en_US|PC", "save"}, false},
      {"credentials not JSON", [](Harness& h) { h.stored = std::string("{\"private_key\":\"SECRET-KEY"); },
       "decode MASQUE credentials: not a JSON document", {}, false},
      {"ipv4 not a string", [](Harness& h) { h.stored = std::string(R"({"private_key":"SECRET","ipv4":7})"); },
       "decode MASQUE credentials: \"ipv4\" is not a string", {}, false},
      {"ipv4 not an address", [](Harness& h) { h.stored = std::string(R"({"ipv4":"172.16.0.256"})"); },
       "invalid enrolled tunnel address", {}, false},
      {"ipv4 missing", [](Harness& h) { h.stored = std::string(R"({"ipv6":"2001:db8::2"})"); },
       "invalid enrolled tunnel address", {}, false},
      {"no physical adapter", [](Harness& h) { h.physical_error = Error::New("network adapter not found"); },
       "network adapter not found", {}, false},
      {"no socket", [](Harness& h) { h.listen_error = Error::New("bind: address not available"); },
       "bind: address not available", {"listen"}, false},
      {"no adapter", [](Harness& h) { h.create_error = Error::New("create tunnel adapter: busy"); },
       "create tunnel adapter: busy", {"listen", "create"}, true},
      {"no LUID", [](Harness& h) { h.luid = 0; }, "tunnel adapter has no LUID",
       {"listen", "create", "close device"}, true},
      {"protection failed", [](Harness& h) { h.failing_filters.insert("apply " + kLuidText); },
       "filter engine refused", {"listen", "create", "apply " + kLuidText + " (failed)", "close device"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subject s;
    // Stored credentials are the starting point; cases that need enrolment put the missing-file
    // error back.
    s.h.stored = kDocument;
    c.arrange(s.h);
    Error err = s.Attempt();
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.text().find("SECRET"), std::string::npos);
    // No route clean-up and no second filter call may appear, since a failure before the adapter
    // is protected skips CleanUp.
    EXPECT_EQ(s.CallsAfterPrepare(), c.want_calls);
    if (c.socket_opened) {
      EXPECT_TRUE(s.h.SocketClosed());
    }
    EXPECT_EQ(s.engine->protectionStateForTest().current_luid, 0u);
    ASSERT_EQ(s.h.updates.size(), 1u);
    EXPECT_EQ(s.h.updates[0].state, "connecting");
    auto log = s.h.Log();
    // A failed attempt logs its one timing line as well, so the line is also searched for key
    // material.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(HasLine(log, "result=failed"));
    EXPECT_EQ(log[0].find("SECRET"), std::string::npos);
  }
}

TEST(MasqueAttempt, FailedStartStopsAndCleansUp) {
  Subject s;
  s.h.stored = kDocument;
  s.h.start_error = Error::New("parse credentials: no endpoint");
  EXPECT_EQ(s.Attempt().text(), "parse credentials: no endpoint");
  // The start failed, so the session is told to stop without waiting, and the attempt closes the
  // device itself. Routes and protection are still cleaned up because the adapter was already
  // protected.
  EXPECT_EQ(s.CallsAfterPrepare(), (std::vector<std::string>{"listen", "create", kApply, "start", "stop",
                                                             "close device", kCleanupRoute, "apply 0"}));
}

TEST(MasqueAttempt, KillSwitchOffClearsInsteadOfBlocking) {
  Subject s(/*kill=*/false);
  s.h.stored = kDocument;
  s.h.states = {2, 0};
  EXPECT_EQ(s.Attempt().text(), "MASQUE session ended");
  // With the kill switch off, "clear" stands where the other tests have the first apply and the
  // final "apply 0". The filters for the connected adapter are still applied after the handshake.
  EXPECT_EQ(s.CallsAfterPrepare(), (std::vector<std::string>{"listen", "create", "clear", "start", kApply, kSetup,
                                                             "stopAndWait", kCleanupRoute, "clear"}));
}

}  // namespace
}  // namespace norvale::vpn
