// The engine on a recording double of the filter layer: the policy table, the
// wanted rule, failed changes, stale adapters, and the protocol choice of Run.
#include "internal/vpn/engine.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "testing/vpn/saved_state.h"

namespace norvale::vpn {
namespace {

using norvale::vpn::testing::SavedState;

using controller::ProgressFunc;
using controller::Update;

// Records every filter change as "apply <luid>" or "clear".
struct FilterRecorder {
  std::mutex mu;
  std::vector<std::string> calls;
  // Returned by each Record while set; the empty default means success. The call is recorded even
  // when it fails.
  Error fail;
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};

  // Detects overlap without relying on its own lock: the counter goes up before the lock is taken
  // and down after it is released.
  Error Record(std::string call) {
    // The old value is 0 for a lone caller. A second caller arriving before the first has left
    // sees 1 and sets the flag, which is never reset.
    if (in_flight.fetch_add(1) != 0) overlapped = true;
    // Widens the window in which a second caller could overlap.
    std::this_thread::yield();
    Error err;
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
      err = fail;
    }
    in_flight.fetch_sub(1);
    return err;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Empties the record, so each check sees only the changes made since the last Take.
    return std::exchange(calls, {});
  }
};

// Starts from the real operations and replaces three of them; a test that reaches createTun,
// masque or openVPN through Run or the device calls puts in its own. The lambdas refer to the
// recorder, so it must outlive the engine.
EngineDeps Doubles(FilterRecorder& rec) {
  EngineDeps d = RealEngineDeps();
  d.applyProtection = [&rec](std::uint64_t luid) { return rec.Record("apply " + std::to_string(luid)); };
  d.clearProtection = [&rec] { return rec.Record("clear"); };
  // Lets Run get past its check for a physical network without asking the machine.
  d.physicalAdapter = [](const Context&) -> Result<network::Adapter> { return network::Adapter{.index = 2}; };
  return d;
}

// Nonzero, because the engine takes 0 to mean that no adapter is held.
constexpr std::uint64_t kLuid = 0x6000005000000;

TEST(EnginePolicy, TableRows) {
  struct Case {
    std::string name;
    bool kill;
    bool wanted;
    std::string tunnel;  // "none", "adapter", "connected"
    // The complete record in order: Prepare's change first, if it made one, then those of the
    // later steps.
    std::vector<std::string> want;
  };
  const std::string luid = std::to_string(kLuid);
  // In the last row Prepare clears, protectAdapter clears because the kill switch is off, and
  // protectConnectedAdapter applies with the LUID regardless of the switch. Rows that are not
  // wanted show a single "clear", since Prepare leaves the filters alone there and only the next
  // step changes them.
  const Case cases[] = {
      {.name = "no tunnel, kill, wanted", .kill = true, .wanted = true, .tunnel = "none", .want = {"apply 0", "apply 0"}},
      {.name = "no tunnel, kill, not wanted", .kill = true, .wanted = false, .tunnel = "none", .want = {"clear"}},
      {.name = "no tunnel, no kill, wanted", .kill = false, .wanted = true, .tunnel = "none", .want = {"clear", "clear"}},
      {.name = "no tunnel, no kill, not wanted", .kill = false, .wanted = false, .tunnel = "none", .want = {"clear"}},
      {.name = "adapter, kill, wanted", .kill = true, .wanted = true, .tunnel = "adapter", .want = {"apply 0", "apply " + luid}},
      {.name = "adapter, kill, not wanted", .kill = true, .wanted = false, .tunnel = "adapter", .want = {"clear"}},
      {.name = "adapter, no kill, wanted", .kill = false, .wanted = true, .tunnel = "adapter", .want = {"clear", "clear"}},
      {.name = "connected, no kill, wanted",
       .kill = false,
       .wanted = true,
       .tunnel = "connected",
       .want = {"clear", "clear", "apply " + luid}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilterRecorder rec;
    // The null store is enough, as the protection operations do not use it.
    Engine engine(nullptr, Doubles(rec));
    ASSERT_FALSE(engine.Prepare(SavedState(c.kill, c.wanted)));
    if (c.tunnel == "none") {
      // Idle runs the same clean-up an attempt ends with, so with the kill switch on and a
      // connection wanted it applies with LUID 0.
      ASSERT_FALSE(engine.Idle());
    } else {
      ASSERT_FALSE(engine.protectAdapter(kLuid));
      if (c.tunnel == "connected") {
        ASSERT_FALSE(engine.protectConnectedAdapter(Context::Background(), kLuid));
      }
    }
    EXPECT_EQ(rec.Take(), c.want);
  }
}

TEST(EnginePolicy, ChangesWhileATunnelIsUp) {
  FilterRecorder rec;
  Engine engine(nullptr, Doubles(rec));
  ASSERT_FALSE(engine.Prepare(SavedState(true, true)));
  ASSERT_FALSE(engine.protectAdapter(kLuid));
  ASSERT_FALSE(engine.protectConnectedAdapter(Context::Background(), kLuid));
  // Drops the set-up's three changes, so that the checks below see only what each Prepare does.
  rec.Take();
  // The kill switch turned off while connected: the set stays until the tunnel ends.
  ASSERT_FALSE(engine.Prepare(SavedState(false, true)));
  EXPECT_TRUE(rec.Take().empty());
  // The kill switch on with the adapter held keeps its permit.
  ASSERT_FALSE(engine.Prepare(SavedState(true, true)));
  EXPECT_EQ(rec.Take(), std::vector<std::string>{"apply " + std::to_string(kLuid)});
  // No longer wanted: unchanged until the attempt cleans up, which then clears.
  ASSERT_FALSE(engine.Prepare(SavedState(true, false)));
  EXPECT_TRUE(rec.Take().empty());
  ASSERT_FALSE(engine.cleanupProtection());
  EXPECT_EQ(rec.Take(), std::vector<std::string>{"clear"});
  // Clean-up reset the LUID and the connected flag, and the last Prepare had already stored that
  // no connection is wanted. Only the kill switch remains.
  EXPECT_EQ(engine.protectionStateForTest(), (Engine::ProtectionState{.kill = true}));
}

TEST(EnginePolicy, WantedNeedsTheBooleanTrue) {
  struct Case {
    std::string name;
    // Left unset, the key "a" is absent from the configuration.
    std::optional<json::Value> a;
    bool config = true;
  };
  const Case cases[] = {
      {.name = "missing"},
      {.name = "false", .a = false},
      {.name = "the text true", .a = "true"},
      {.name = "the number 1", .a = 1},
      {.name = "no configuration", .config = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilterRecorder rec;
    Engine engine(nullptr, Doubles(rec));
    auto state = SavedState(true, true);
    // Removes the "a" that makes the saved state wanted, so each case controls it alone.
    state.config.clear();
    if (c.a) state.config["a"] = *c.a;
    // An unrelated key keeps the configuration non-empty, which tells a missing "a" apart from a
    // missing configuration.
    if (c.config) state.config["sd"] = false;
    EXPECT_FALSE(connectionWanted(state));
    ASSERT_FALSE(engine.Prepare(state));
    EXPECT_TRUE(rec.Take().empty()) << "not wanted leaves the filters";
    // The new policy is stored even though no filter changed.
    EXPECT_EQ(engine.protectionStateForTest(), (Engine::ProtectionState{.kill = true}));
  }
  auto state = SavedState(true, true);
  EXPECT_TRUE(connectionWanted(state));
  // The configuration still allows the connection here, so this shows that set-up alone can veto
  // it.
  state.setup_complete = false;
  EXPECT_FALSE(connectionWanted(state));
}

TEST(EnginePolicy, FailedChangesKeepTheFields) {
  FilterRecorder rec;
  Engine engine(nullptr, Doubles(rec));
  ASSERT_FALSE(engine.Prepare(SavedState(true, true)));
  rec.fail = Error::New("add filter: WFP error 0x80320009");
  // Turning the kill switch off with no tunnel up calls clear, which fails, so the next check
  // still finds the switch on.
  EXPECT_EQ(engine.Prepare(SavedState(false, true)).text(), "add filter: WFP error 0x80320009");
  EXPECT_EQ(engine.protectionStateForTest(), (Engine::ProtectionState{.desired = true, .kill = true}));
  EXPECT_TRUE(engine.protectAdapter(kLuid));
  // The failed change must not leave the new adapter recorded as the current one.
  EXPECT_EQ(engine.protectionStateForTest().current_luid, 0u);
  rec.fail = {};
  // This has to succeed: without a matching current LUID the next call would end as cancelled
  // before reaching the filters.
  ASSERT_FALSE(engine.protectAdapter(kLuid));
  rec.fail = Error::New("commit: WFP error 0x1d");
  // The prefix comes from protectConnectedAdapter; the other operations return the filter layer's
  // error as it is.
  EXPECT_EQ(engine.protectConnectedAdapter(Context::Background(), kLuid).text(),
            "protect connected tunnel: commit: WFP error 0x1d");
  EXPECT_FALSE(engine.protectionStateForTest().connected);
}

TEST(EnginePolicy, StaleOrUnwantedAdapterIsCancelled) {
  FilterRecorder rec;
  Engine engine(nullptr, Doubles(rec));
  ASSERT_FALSE(engine.Prepare(SavedState(false, true)));
  ASSERT_FALSE(engine.protectAdapter(kLuid));
  rec.Take();
  // Another adapter's LUID, as when a newer device has taken the place of the one that was
  // protected.
  EXPECT_EQ(engine.protectConnectedAdapter(Context::Background(), kLuid + 1).text(), "context canceled");
  EXPECT_EQ(engine.protectConnectedAdapter(Context::Background(), 0).text(), "context canceled");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The LUID matches and the connection is wanted, so only the cancelled context can refuse this
  // call.
  EXPECT_EQ(engine.protectConnectedAdapter(ctx, kLuid).text(), "context canceled");
  // Withdraws the wish but leaves the current LUID, so the next call is refused for being unwanted
  // and not for being stale.
  ASSERT_FALSE(engine.Prepare(SavedState(false, false)));
  EXPECT_EQ(engine.protectConnectedAdapter(Context::Background(), kLuid).text(), "context canceled");
  // Each refusal comes before any filter change, and the Prepare above makes none either.
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_FALSE(engine.protectionStateForTest().connected);
}

// A device with a LUID of the test's choice, including 0.
struct FakeTun : TunDevice, LuidReporter {
  explicit FakeTun(std::uint64_t l) : luid(l) {}
  Error Close() override { return {}; }
  std::uint64_t LUID() const override { return luid; }
  std::uint64_t luid;
};
// Has no LUID to report, so the cast in deviceLUID yields null.
struct PlainTun : TunDevice {
  Error Close() override { return {}; }
};

TEST(EngineDevice, MasqueDeviceAndItsLuid) {
  FilterRecorder rec;
  auto deps = Doubles(rec);
  std::string got_name;
  platform::wfp::Guid got_guid;
  int got_mtu = 0;
  deps.createTun = [&](std::string_view name, const platform::wfp::Guid& guid,
                       int mtu) -> Result<std::unique_ptr<TunDevice>> {
    got_name = name;
    got_guid = guid;
    got_mtu = mtu;
    return std::unique_ptr<TunDevice>(std::make_unique<FakeTun>(kLuid));
  };
  // The engine keeps its own copy of the operations, so replacements must be in place before it is
  // built.
  Engine engine(nullptr, deps);
  auto dev = engine.createMasqueDevice();
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(got_name, "Norvale MASQUE");
  EXPECT_EQ(platform::wfp::GuidText(got_guid), "{FCD93978-5872-4417-8223-5E76BE1C9873}");
  EXPECT_EQ(got_mtu, 1200);
  EXPECT_EQ(*Engine::deviceLUID(**dev), kLuid);
  // A reported 0 and a device that reports nothing must give the same error.
  EXPECT_EQ(Engine::deviceLUID(FakeTun(0)).error().text(), "tunnel adapter has no LUID");
  EXPECT_EQ(Engine::deviceLUID(PlainTun()).error().text(), "tunnel adapter has no LUID");
}

TEST(EngineRun, ProtocolChoiceAndFallback) {
  // How the MASQUE double ends. The value has no effect in rows where MASQUE is not expected to
  // run.
  enum Outcome { kConnectedThenEnded, kFailedEarly, kCleanupIncomplete, kCancelled };
  struct Case {
    std::string name;
    std::string mode;
    std::string protocol;
    Outcome masque;
    bool want_masque;
    bool want_openvpn;
    std::string want_error;
  };
  // The expected error shows whose result Run returned: "openvpn failed" after a fallback or a
  // direct choice, otherwise the error of the MASQUE attempt.
  const Case cases[] = {
      {"fastest, connected then ended", "fastest", "", kConnectedThenEnded, true, false, "masque ended"},
      {"fastest, failed early", "fastest", "masque", kFailedEarly, true, true, "openvpn failed"},
      {"fastest, clean-up incomplete", "fastest", "", kCleanupIncomplete, true, false,
       "tunnel cleanup incomplete: stop session"},
      {"fastest, cancelled", "fastest", "", kCancelled, true, false, "context canceled"},
      {"fastest with openvpn", "fastest", "openvpn", kFailedEarly, false, true, "openvpn failed"},
      {"country", "country", "masque", kFailedEarly, false, true, "openvpn failed"},
      {"country, openvpn", "country", "openvpn", kFailedEarly, false, true, "openvpn failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilterRecorder rec;
    auto deps = Doubles(rec);
    bool ran_masque = false, ran_openvpn = false;
    auto [ctx, cancel] = WithCancel(Context::Background());
    deps.masque = [&, cancel = cancel](Engine&, const Context&, const ProgressFunc& update) -> Error {
      ran_masque = true;
      update({.state = "connecting", .protocol = "masque"});
      switch (c.masque) {
        case kConnectedThenEnded:
          // This update alone separates the case from an early failure: Run sees "connected" pass
          // through its wrapper and does not fall back.
          update({.state = "connected", .protocol = "masque"});
          return Error::New("masque ended");
        case kFailedEarly: return Error::New("masque failed");
        // Wraps the known error with a detail, so Run must recognise it with Is and not by
        // comparing the whole text.
        case kCleanupIncomplete: return Errorf("{}: {}", controller::ErrTunnelCleanupIncomplete, "stop session");
        // Cancels the same context that Run was given, so its test after the attempt stops the
        // fallback.
        case kCancelled: cancel(); return ErrCanceled;
      }
      return {};
    };
    deps.openVPN = [&](Engine&, const Context&, const store::Intent&, const store::Settings&,
                       const ProgressFunc& update) -> Error {
      ran_openvpn = true;
      update({.state = "connecting", .protocol = "openvpn"});
      return Error::New("openvpn failed");
    };
    Engine engine(nullptr, deps);
    std::vector<std::string> updates;
    // Records protocol and state together, such as "masque connecting", to show which attempt sent
    // an update.
    Error err = engine.Run(ctx, {.mode = c.mode, .protocol = c.protocol}, {},
                           [&](const Update& u) { updates.push_back(u.protocol + " " + u.state); });
    EXPECT_EQ(err.text(), c.want_error);
    EXPECT_EQ(ran_masque, c.want_masque);
    EXPECT_EQ(ran_openvpn, c.want_openvpn);
    if (c.masque == kCleanupIncomplete) {
      // Run must hand the error back with its identity intact, not just its text.
      EXPECT_TRUE(Is(err, controller::ErrTunnelCleanupIncomplete));
    }
    if (c.want_masque) {
      // The first update comes from MASQUE even when OpenVPN follows; the last one below then
      // comes from OpenVPN.
      EXPECT_EQ(updates.front(), "masque connecting");
    }
    if (c.want_openvpn) {
      EXPECT_EQ(updates.back(), "openvpn connecting");
    }
  }
}

TEST(EngineRun, NoPhysicalNetworkTouchesNothing) {
  FilterRecorder rec;
  auto deps = Doubles(rec);
  deps.physicalAdapter = [](const Context&) -> Result<network::Adapter> { return Error::New("network adapter not found"); };
  bool ran = false;
  deps.masque = [&](Engine&, const Context&, const ProgressFunc&) {
    ran = true;
    return Error();
  };
  Engine engine(nullptr, deps);
  EXPECT_EQ(engine.Run(Context::Background(), {}, {}, [](const Update&) {}).text(),
            "no physical network: network adapter not found");
  EXPECT_FALSE(ran);
  // Run stops at the network check before any filter change.
  EXPECT_TRUE(rec.Take().empty());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The adapter look-up of this engine still fails, so the result also shows that cancellation is
  // tested first.
  EXPECT_EQ(engine.Run(ctx, {}, {}, [](const Update&) {}).text(), "context canceled");
}

// Prepare on pipe threads against an attempt's operations: filter changes never
// overlap, and the attempt's callback runs without the protection lock.
TEST(EngineConcurrency, PrepareAgainstAnAttempt) {
  FilterRecorder rec;
  auto deps = Doubles(rec);
  std::atomic<bool> callback_locked{false};
  Engine* self = nullptr;
  deps.masque = [&](Engine& e, const Context& ctx, const ProgressFunc& update) -> Error {
    // Many short rounds of protect, connect and clean up give the other threads chances to
    // interleave. Results are ignored, because a Prepare in between may withdraw the wish and turn
    // the connected step into a cancellation.
    for (int i = 0; i < 200; ++i) {
      (void)e.protectAdapter(kLuid);
      update({.state = "connecting"});
      (void)e.protectConnectedAdapter(ctx, kLuid);
      update({.state = "connected"});
      (void)e.cleanupProtection();
    }
    return Error::New("ended");
  };
  Engine engine(nullptr, deps);
  self = &engine;
  std::atomic<bool> stop{false};
  std::vector<std::thread> pipes;
  for (int t = 0; t < 3; ++t) {
    // The thread number is copied because the loop changes it; the engine and the stop flag are
    // shared by reference and outlive the joined threads.
    pipes.emplace_back([&, t] {
      // Walks through the combinations of kill switch and wish. For thread 0, i = 0 to 3 gives on
      // and unwanted, off and wanted, on and wanted, off and unwanted.
      for (int i = 0; !stop; ++i) (void)engine.Prepare(SavedState((i + t) % 2 == 0, i % 3 != 0));
    });
  }
  // The attempt runs on this thread while the others call Prepare. Its "connected" updates keep
  // Run from falling back, so "ended" is the result.
  Error err = engine.Run(Context::Background(), {.mode = "fastest"}, {}, [](const Update&) {});
  stop = true;
  // Joined before the checks, so the recorder is quiet and the second run below has the engine to
  // itself.
  for (auto& p : pipes) p.join();
  EXPECT_EQ(err.text(), "ended");
  EXPECT_FALSE(rec.overlapped.load());
  // With no one else about, the callback finds the protection lock free: it is
  // never called under it.
  err = engine.Run(Context::Background(), {.mode = "fastest"}, {}, [&](const Update&) {
    if (!self->TryLockProtectionForTest()) callback_locked = true;
  });
  EXPECT_EQ(err.text(), "ended");
  EXPECT_FALSE(callback_locked.load());
}

}  // namespace
}  // namespace norvale::vpn
