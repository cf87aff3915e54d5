// The controller's state-changing operations, without its loop: what each one
// checks, what it saves, when it applies the protection policy, and what a
// failure leaves behind (nothing).
#include <gtest/gtest.h>

#include "base/json_value.h"
#include "internal/analytics/recording_hub.h"
#include "internal/service/controller/controller.h"
#include "internal/service/controller/controller_doubles.h"
#include "internal/service/controller/disabled_config.h"

namespace norvale::controller {
namespace {

using testing::FakeStore;
using testing::PolicyEngine;

// A state that Connect accepts: setup is complete and "a" is true. The other members keep their
// defaults, so no connection is wanted yet.
store::Persistent Ready(store::Intent intent = {.mode = "fastest"}) {
  store::Persistent p;
  p.setup_complete = true;
  p.intent = std::move(intent);
  p.config["a"] = true;
  return p;
}

// Comparing the stored text lets one expectation cover every member that EncodePersistent writes.
std::string Json(const store::Persistent& p) { return store::EncodePersistent(p); }

class MutateTest : public ::testing::Test {
 protected:
  // The controller takes whatever store_ and engine_ point to at this moment, so a test that wants
  // fresh doubles must replace them before calling this.
  void Build(store::Persistent loaded) {
    controller_ = Controller::New(store_, engine_, std::move(loaded), {.clock = &clock_});
    controller_->SetEvents(hub_);
  }

  // Declared ahead of controller_, which is given its address, so the clock is destroyed after the
  // fixture lets go of the controller.
  FakeClock clock_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<PolicyEngine> engine_ = std::make_shared<PolicyEngine>();
  std::shared_ptr<analytics::RecordingHub> hub_ = std::make_shared<analytics::RecordingHub>();
  std::shared_ptr<Controller> controller_;
};

// Runs Connect over pairs of saved and given intents, with either an expected error or the
// expected saved intent. An empty want_error marks a case that must succeed.
TEST_F(MutateTest, ConnectResolvesAndChecksTheIntent) {
  struct Case {
    const char* name;
    // Defaults to an accepted state, so a case sets it only when the saved side matters.
    store::Persistent loaded = Ready();
    store::Intent given;
    std::string want_error;
    store::Intent want_intent;
  };
  const Case cases[] = {
      {.name = "fastest drops the given protocol",
       .given = {.mode = "fastest", .country_code = "xx", .server_id = "s1", .protocol = "masque"},
       .want_intent = {.mode = "fastest", .country_code = "xx", .server_id = "s1"}},
      {.name = "auto over fastest clears the saved protocol and takes the server",
       .loaded = Ready({.mode = "fastest", .server_id = "old", .protocol = "openvpn"}),
       .given = {.mode = "auto", .country_code = "FR", .server_id = "new"},
       .want_intent = {.mode = "fastest", .server_id = "new"}},
      {.name = "auto over fastest keeps the saved server when none is given",
       .loaded = Ready({.mode = "fastest", .server_id = "old", .protocol = "openvpn"}),
       .given = {.mode = "auto"},
       .want_intent = {.mode = "fastest", .server_id = "old"}},
      {.name = "auto over country keeps everything saved",
       .loaded = Ready({.mode = "country", .country_code = "NL", .server_id = "nl-2", .protocol = "openvpn"}),
       .given = {.mode = "auto", .server_id = "other"},
       .want_intent = {.mode = "country", .country_code = "NL", .server_id = "nl-2", .protocol = "openvpn"}},
      {.name = "country", .given = {.mode = "country", .country_code = "DE"},
       .want_intent = {.mode = "country", .country_code = "DE"}},
      {.name = "lower-case country", .given = {.mode = "country", .country_code = "de"},
       .want_error = "countryCode must be two uppercase letters"},
      {.name = "three letters", .given = {.mode = "country", .country_code = "DEU"},
       .want_error = "countryCode must be two uppercase letters"},
      {.name = "empty mode", .given = {.mode = ""}, .want_error = "mode must be fastest or country"},
      {.name = "auto over an unset mode",
       .loaded = Ready({.mode = ""}),
       .given = {.mode = "auto"},
       .want_error = "mode must be fastest or country"},
      {.name = "setup incomplete",
       .loaded = [] {
         auto p = Ready();
         // Connect looks at setup only after the mode has passed, so the given mode has to be a
         // valid one to reach this error.
         p.setup_complete = false;
         return p;
       }(),
       .given = {.mode = "fastest"},
       .want_error = "initial setup is incomplete"},
      {.name = "a false",
       .loaded = [] {
         auto p = Ready();
         p.config["a"] = false;
         return p;
       }(),
       .given = {.mode = "fastest"},
       .want_error = "application is disabled by configuration"},
      {.name = "a missing",
       .loaded = [] {
         auto p = Ready();
         // No "a" at all must be refused with the same text as a false one.
         p.config.clear();
         return p;
       }(),
       .given = {.mode = "fastest"},
       .want_error = "application is disabled by configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case makes the attempt count belong to that case alone.
    store_ = std::make_shared<FakeStore>();
    Build(c.loaded);
    const std::string before = Json(controller_->Persistent());
    Error err = controller_->Connect(c.given);
    if (!c.want_error.empty()) {
      EXPECT_EQ(err.text(), c.want_error);
      EXPECT_EQ(Json(controller_->Persistent()), before);
      // Zero attempts shows that the refusal came from the change itself, before Save was reached.
      EXPECT_EQ(store_->Attempts(), 0u);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    auto saved = controller_->Persistent();
    EXPECT_TRUE(saved.desired_connected);
    // The expected state is the loaded one with only the intent and the wanted flag replaced, so a
    // change to any other stored member fails the case.
    EXPECT_EQ(Json(saved), [&] {
      auto want = c.loaded;
      want.intent = c.want_intent;
      want.desired_connected = true;
      return Json(want);
    }());
    auto status = controller_->Snapshot();
    // The loop is not running, so the status stays exactly where the change itself put it.
    EXPECT_EQ(status.state, "connecting");
    EXPECT_EQ(status.mode, c.want_intent.mode);
    EXPECT_EQ(status.country_code, c.want_intent.country_code);
    EXPECT_EQ(status.server_id, c.want_intent.server_id);
  }
}

// Takes Setup through three stages: refused without a configuration, completed after one arrives,
// then repeated without effect.
TEST_F(MutateTest, SetupCompletesOnceAndNeedsTheConfiguration) {
  // The saved country is there to be lost: Setup must put a plain "fastest" intent in its place.
  auto loaded = Ready({.mode = "country", .country_code = "DE"});
  loaded.setup_complete = false;
  loaded.settings.auto_connect = false;
  loaded.config.clear();
  Build(loaded);
  EXPECT_EQ(controller_->Setup().text(), "application configuration is unavailable or disabled");

  // Config works before setup is complete, and it has to, since Setup needs its "a".
  ASSERT_FALSE(controller_->Config({{"a", true}, {"abp", false}}));
  ASSERT_FALSE(controller_->Setup());
  auto saved = controller_->Persistent();
  EXPECT_TRUE(saved.setup_complete);
  EXPECT_FALSE(saved.desired_connected);  // follows autoConnect
  EXPECT_EQ(saved.intent.mode, "fastest");
  EXPECT_EQ(saved.intent.country_code, "");

  // With autoConnect now true, a second Setup that ran its full body would set the wanted flag.
  // The flag staying false below proves that it stopped early.
  ASSERT_FALSE(controller_->Settings({{"autoConnect", true}}));
  const std::size_t saves = store_->Attempts();
  ASSERT_FALSE(controller_->Setup());  // repeated: nothing changes, nothing saved
  EXPECT_EQ(store_->Attempts(), saves);
  EXPECT_FALSE(controller_->Persistent().desired_connected);
}

TEST_F(MutateTest, SettingsSaveOnlyRealChangesAndPreparOnlyForTheKillSwitch) {
  Build(Ready());
  Signal& changed = controller_->Changed();

  // "appBypass" sorts before "bogus" and is valid by itself, yet it must not be applied: one
  // unknown key refuses the whole call.
  EXPECT_EQ(controller_->Settings({{"appBypass", false}, {"bogus", true}}).text(), "unknown setting \"bogus\"");
  // The tab in the key must come back escaped in the message.
  EXPECT_EQ(controller_->Settings({{"kill\tswitch", true}}).text(), "unknown setting \"kill\\tswitch\"");
  EXPECT_TRUE(controller_->Persistent().settings.app_bypass);

  // An empty map leaves the copy equal to the saved state, so there is no save and no signal.
  ASSERT_FALSE(controller_->Settings({}));
  EXPECT_EQ(store_->Attempts(), 0u);
  EXPECT_FALSE(changed.Pending());

  ASSERT_FALSE(controller_->Settings({{"autoConnect", false}, {"appBypass", false}}));
  // Two settings changed in one call make a single save.
  EXPECT_EQ(store_->Saved().size(), 1u);
  EXPECT_TRUE(changed.TryConsume());
  // Neither setting belongs to the protection policy, so the engine is not asked.
  EXPECT_TRUE(engine_->Prepared().empty());
  auto status = controller_->Snapshot();
  EXPECT_FALSE(status.settings.auto_connect);
  EXPECT_FALSE(status.settings.app_bypass);
  // A change of settings alone refreshes the settings in the status and leaves its state as it
  // was.
  EXPECT_EQ(status.state, "disconnected");

  ASSERT_FALSE(controller_->Settings({{"killSwitch", true}}));
  ASSERT_EQ(engine_->Prepared().size(), 1u);
  // The engine is handed the new state, with the kill switch already on, before the controller
  // takes it over.
  EXPECT_TRUE(engine_->Prepared()[0].settings.kill_switch);
  EXPECT_TRUE(controller_->Snapshot().settings.kill_switch);
}

// Covers both branches of Config: a false "a" edits the saved map, and a true one replaces it. The
// bypass setting must follow the resulting map each time.
TEST_F(MutateTest, ConfigKeepsTheSavedMapWhenItTurnsTheProductOff) {
  struct Case {
    const char* name;
    store::RemoteConfig saved;
    store::RemoteConfig fetched;
    store::RemoteConfig want;
    bool want_bypass;
  };
  const json::Value wi = {{"ka", "always"}};
  // With nothing saved, the expected map is the disabled configuration plus the fetched "wi"; the
  // fetched "sd" must not get in.
  auto disabled_with_wi = DisabledConfig();
  disabled_with_wi["wi"] = wi;
  const Case cases[] = {
      {.name = "nothing saved", .saved = {}, .fetched = {{"a", false}}, .want = DisabledConfig(), .want_bypass = true},
      {.name = "nothing saved, wi taken", .saved = {}, .fetched = {{"a", false}, {"wi", wi}, {"sd", true}},
       .want = disabled_with_wi, .want_bypass = true},
      {.name = "saved kept, a false, wi replaced",
       .saved = {{"a", true}, {"abp", false}, {"sv", "1"}, {"wi", {{"ka", "off"}}}},
       .fetched = {{"a", false}, {"wi", wi}, {"sv", "2"}},
       .want = {{"a", false}, {"abp", false}, {"sv", "1"}, {"wi", wi}},
       .want_bypass = false},
      {.name = "enabled replaces", .saved = {{"a", false}, {"x", 1}}, .fetched = {{"a", true}, {"abp", false}},
       .want = {{"a", true}, {"abp", false}}, .want_bypass = false},
      {.name = "abp text means bypass", .saved = {}, .fetched = {{"a", true}, {"abp", "no"}},
       .want = {{"a", true}, {"abp", "no"}}, .want_bypass = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = Ready();
    loaded.config = c.saved;
    // Starts from the opposite of the expected value, so the check passes only if Config really
    // sets the bypass.
    loaded.settings.app_bypass = !c.want_bypass;
    Build(loaded);
    ASSERT_FALSE(controller_->Config(c.fetched));
    auto saved = controller_->Persistent();
    EXPECT_EQ(saved.config, c.want);
    EXPECT_EQ(saved.settings.app_bypass, c.want_bypass);
  }
}

// The saved 80.0 and the fetched 80 differ in number type but not in value, so the same
// configuration fetched again must not be saved. The missing "abp" gives a bypass of true, which
// is the default, so nothing else differs.
TEST_F(MutateTest, ConfigComparesNumbersAsValues) {
  auto loaded = Ready();
  loaded.config["p"] = 80.0;
  Build(loaded);
  ASSERT_FALSE(controller_->Config({{"a", true}, {"p", 80}}));
  EXPECT_EQ(store_->Attempts(), 0u);
}

TEST_F(MutateTest, AFailedSaveChangesNothing) {
  Build(Ready());
  // The store is told to fail its next save, which is the one for the candidate state.
  store_->FailNext({Error::New("disk full")});
  Error err = controller_->Connect({.mode = "fastest"});
  EXPECT_EQ(err.text(), "persist connection intent: disk full");
  EXPECT_FALSE(controller_->Persistent().desired_connected);
  EXPECT_EQ(controller_->Snapshot().state, "disconnected");
  EXPECT_FALSE(controller_->Changed().Pending());
  // The save comes before the policy, so the engine must not have been asked at all.
  EXPECT_TRUE(engine_->Prepared().empty());
}

// The candidate is saved first and the engine then refuses it. Memory and status must be untouched
// in both cases, while the store depends on whether the write-back works.
TEST_F(MutateTest, AFailedPrepareRestoresTheSavedPolicy) {
  struct Case {
    const char* name;
    // Handed out to the saves in order: an empty Error lets the candidate through, and the next
    // one fails the write-back.
    std::vector<Error> save_failures;
    std::string want;
    // Two saves are the candidate and the restored state; one is the candidate alone, because the
    // write-back failed.
    std::size_t want_saved;
  };
  const Case cases[] = {
      {.name = "restored", .save_failures = {}, .want = "apply protection: filters busy", .want_saved = 2},
      {.name = "restore fails",
       .save_failures = {Error(), Error::New("disk full")},
       .want = "apply protection: filters busy; restore policy: disk full",
       .want_saved = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<FakeStore>();
    // The engine is renewed along with the store, so neither carries calls or planned failures
    // over from the case before.
    engine_ = std::make_shared<PolicyEngine>();
    Build(Ready());
    const store::Persistent before = controller_->Persistent();
    // Taken as text so that the whole status can be compared after the failure.
    const auto status_before = json::Write(controller_->Snapshot());
    store_->FailNext(c.save_failures);
    engine_->FailPrepare({Error::New("filters busy")});
    EXPECT_EQ(controller_->Connect({.mode = "fastest"}).text(), c.want);
    EXPECT_EQ(Json(controller_->Persistent()), Json(before));
    EXPECT_EQ(json::Write(controller_->Snapshot()), status_before);
    EXPECT_FALSE(controller_->Changed().Pending());
    auto saved = store_->Saved();
    ASSERT_EQ(saved.size(), c.want_saved);
    // The last save is the old state when the write-back worked. Otherwise it is the candidate,
    // which differs from the old state only in the wanted flag, since "fastest" was already the
    // saved intent.
    EXPECT_EQ(Json(saved.back()), c.want_saved == 2 ? Json(before) : Json([&] {
      auto p = before;
      p.desired_connected = true;
      return p;
    }()));
  }
}

// Connects and then disconnects without a loop, so each status seen here comes from the change
// alone.
TEST_F(MutateTest, IntentChangesMoveTheStatus) {
  Build(Ready());
  ASSERT_FALSE(controller_->Connect({.mode = "country", .country_code = "SE", .server_id = "se-1"}));
  auto s = controller_->Snapshot();
  EXPECT_EQ(s.state, "connecting");
  EXPECT_TRUE(s.desired_connected);
  EXPECT_EQ(s.country_code, "SE");
  ASSERT_EQ(engine_->Prepared().size(), 1u);

  ASSERT_FALSE(controller_->Disconnect());
  s = controller_->Snapshot();
  // No attempt is running to be cancelled, so the state goes straight to "disconnected" and skips
  // "disconnecting".
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_FALSE(s.desired_connected);
  EXPECT_EQ(s.mode, "country");
  // Dropping the wanted flag counts as an intent change, so the policy is prepared a second time.
  EXPECT_EQ(engine_->Prepared().size(), 2u);
  EXPECT_TRUE(hub_->Log().empty());  // no session was ever connected
}

// A loaded state that wants a connection shows as "reconnecting" from the start, with its intent
// already in the status and no connection time.
TEST_F(MutateTest, NewRestoresAWantedConnection) {
  auto loaded = Ready({.mode = "country", .country_code = "CH", .server_id = "ch-9"});
  loaded.desired_connected = true;
  Build(loaded);
  auto s = controller_->Snapshot();
  EXPECT_EQ(s.state, "reconnecting");
  EXPECT_EQ(s.mode, "country");
  EXPECT_EQ(s.country_code, "CH");
  EXPECT_EQ(s.server_id, "ch-9");
  EXPECT_FALSE(s.connected_at.has_value());
}

TEST_F(MutateTest, CloseBeforeStartWaitsForItsContext) {
  Build(Ready());
  auto [ctx, cancel] = WithCancel(Context::Background(clock_));
  // Cancelled before Close is called, so Close has to return with the context's own error although
  // the loop was never started.
  cancel();
  EXPECT_TRUE(Is(controller_->Close(ctx), ErrCanceled));
}

}  // namespace
}  // namespace norvale::controller
