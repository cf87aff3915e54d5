/*
 * Checks the keep-awake decision as a pure function over a table of saved states, then the steps
 * that carry it out on power requests. In the second part a fixture wires a real controller to two
 * fake power calls and a power source that the test sets through fields. ApplyPowerSource brings a
 * new reading to the controller, which signals a changed decision, and ApplyKeepAwake then brings
 * the requests in line with it. Taking the captured log empties it, so an expectation covers just
 * the lines since the previous take.
 */
#include "internal/service/controller/keep_awake.h"

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "base/log.h"
#include "internal/service/controller/controller_doubles.h"
#include "internal/service/controller/service_power.h"
#include "platform/power/fake_power_calls.h"

namespace norvale::controller {
namespace {

// A null wi leaves the member out of the configuration altogether, while a text or an object is
// stored as given. The last parameter is a JSON value rather than a bool so that a row can pass
// the text "true" and show that it does not count as the boolean.
store::Persistent State(json::Value wi, bool setup = true, bool desired = true, json::Value a = true) {
  store::Persistent p;
  p.setup_complete = setup;
  p.desired_connected = desired;
  p.config["a"] = std::move(a);
  if (!wi.is_null()) p.config["wi"] = std::move(wi);
  return p;
}

TEST(KeepAwakeTest, ModesTimesBatteryTimesState) {
  struct Case {
    const char* name;
    store::Persistent saved;
    // Connected and on mains power are the defaults, so a row that expects held=false without
    // setting either gets it from the saved state alone.
    std::string state = kConnected;
    bool on_battery = false;
    KeepAwakeDecision want;
  };
  // The mode is expected even where nothing is held. "always" does without a desired connection,
  // so "always, idle" is held while disconnected, but it still needs complete set-up and a true
  // "a". On battery only the boolean true at "kab" keeps the hold: the text "yes" releases it just
  // as a missing member does.
  const Case cases[] = {
      {.name = "no wi", .saved = State(nullptr), .want = {"off", false}},
      {.name = "wi not an object", .saved = State("always"), .want = {"off", false}},
      {.name = "ka a number", .saved = State({{"ka", 1}}), .want = {"off", false}},
      {.name = "ka other case", .saved = State({{"ka", "Always"}}), .want = {"off", false}},
      {.name = "always, idle", .saved = State({{"ka", "always"}}, true, false), .state = kDisconnected,
       .want = {"always", true}},
      {.name = "always, setup incomplete", .saved = State({{"ka", "always"}}, false), .want = {"always", false}},
      {.name = "always, a false", .saved = State({{"ka", "always"}}, true, true, false), .want = {"always", false}},
      {.name = "always, a text", .saved = State({{"ka", "always"}}, true, true, "true"), .want = {"always", false}},
      {.name = "always, battery", .saved = State({{"ka", "always"}}), .on_battery = true, .want = {"always", false}},
      {.name = "always, battery, kab false", .saved = State({{"ka", "always"}, {"kab", false}}), .on_battery = true,
       .want = {"always", false}},
      {.name = "always, battery, kab true", .saved = State({{"ka", "always"}, {"kab", true}}), .on_battery = true,
       .want = {"always", true}},
      {.name = "wanted, desired", .saved = State({{"ka", "wanted"}}), .state = kConnecting, .want = {"wanted", true}},
      {.name = "wanted, not desired", .saved = State({{"ka", "wanted"}}, true, false), .want = {"wanted", false}},
      {.name = "wanted, battery", .saved = State({{"ka", "wanted"}, {"kab", "yes"}}), .on_battery = true,
       .want = {"wanted", false}},
      {.name = "connected, connected", .saved = State({{"ka", "connected"}}), .want = {"connected", true}},
      {.name = "connected, reconnecting", .saved = State({{"ka", "connected"}}), .state = kReconnecting,
       .want = {"connected", false}},
      {.name = "connected, not desired", .saved = State({{"ka", "connected"}}, true, false),
       .want = {"connected", false}},
      {.name = "connected, battery with kab", .saved = State({{"ka", "connected"}, {"kab", true}}),
       .on_battery = true, .want = {"connected", true}},
      {.name = "off", .saved = State({{"ka", "off"}}), .want = {"off", false}},
  };
  // A failed row does not stop the loop, and its name is printed to tell it from the others.
  for (const auto& c : cases) {
    EXPECT_EQ(DecideKeepAwake(c.saved, c.state, c.on_battery), c.want) << c.name;
  }
}

// Captures the process log for one test.
class LogCapture {
 public:
  // The callback keeps a pointer to this object, so the object must stay in place for as long as
  // the callback is installed.
  LogCapture() {
    SetLogOutput(
        [this](std::string_view line) {
          // Lines may come from another thread than the one that takes them. The cut below throws
          // for a line under 20 characters, so it relies on the prefix being present.
          std::lock_guard lock(mu_);
          // Drop the date-and-time prefix and the line end.
          std::string_view text = line.substr(20);
          if (text.ends_with('\n')) text.remove_suffix(1);
          lines_.emplace_back(text);
        },
        LogZone::kUtc);
  }
  // Runs before the members are destroyed, so the callback is replaced while the mutex and the
  // lines it uses still exist.
  ~LogCapture() { ResetLogOutput(); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The service run's power steps against a real controller and fake requests.
class ServicePowerTest : public ::testing::Test {
 protected:
  // "always" with no connection desired gives a held decision without any attempt, so the
  // controller is never started and the test alone drives it.
  void SetUp() override {
    auto saved = State({{"ka", "always"}}, true, false);
    controller_ = Controller::New(std::make_shared<testing::FakeStore>(), std::make_shared<testing::ScriptedEngine>(),
                                  saved);
    std::vector<NamedPowerRequest> requests;
    requests.push_back({kSystemKeepAwakeName, power::PowerRequest(system_.Calls())});
    requests.push_back({kAwayModeName, power::PowerRequest(away_.Calls())});
    // An error set by the test takes precedence over the battery flag. Both fields are read at
    // call time, so a test changes the source just by assigning to them.
    power_.emplace(std::move(requests), [this]() -> Result<bool> {
      if (source_error_) return source_error_;
      return on_battery_;
    });
  }

  power::FakePowerCalls system_;
  power::FakePowerCalls away_;
  std::shared_ptr<Controller> controller_;
  std::optional<ServicePower> power_;
  bool on_battery_ = false;
  Error source_error_;
  Context ctx_ = Context::Background();
  LogCapture log_;
};

TEST_F(ServicePowerTest, SwitchToBatteryReleasesBothRequests) {
  power_->ApplyPowerSource(*controller_);
  power_->ApplyKeepAwake(ctx_, *controller_);
  // Both fakes show handle 1 because each numbers its own requests.
  EXPECT_EQ(system_.Open(), (std::map<power::PowerHandle, bool>{{1, true}}));
  EXPECT_EQ(away_.Open(), (std::map<power::PowerHandle, bool>{{1, true}}));
  // The first reading, battery=false, matches what the controller already assumes and so adds no
  // line of its own.
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"keep-awake: mode=always held=true"}));

  power_->ApplyKeepAwake(ctx_, *controller_);  // same decision: nothing new, no log
  EXPECT_TRUE(log_.Take().empty());
  EXPECT_FALSE(controller_->KeepAwakeChanged().Pending());

  on_battery_ = true;
  power_->ApplyPowerSource(*controller_);
  // Consuming the signal proves that the battery change raised it, and also clears it, so the last
  // check of this test can only see a new one.
  ASSERT_TRUE(controller_->KeepAwakeChanged().TryConsume());
  power_->ApplyKeepAwake(ctx_, *controller_);
  EXPECT_TRUE(system_.Open().empty());
  EXPECT_TRUE(away_.Open().empty());
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"power source: battery=true", "keep-awake: mode=always held=false"}));

  power_->ApplyPowerSource(*controller_);  // unchanged: no log, no signal
  EXPECT_TRUE(log_.Take().empty());
  EXPECT_FALSE(controller_->KeepAwakeChanged().Pending());
}

TEST_F(ServicePowerTest, FailuresAreLoggedAndTheNextRequestIsStillHandled) {
  source_error_ = Error::New("no power status");
  power_->ApplyPowerSource(*controller_);
  // Two failures are queued: the first meets the apply below, the second the restore after resume.
  system_.Fail("set", {Error::New("denied"), Error::New("denied")});
  power_->ApplyKeepAwake(ctx_, *controller_);
  EXPECT_TRUE(system_.Open().empty());
  EXPECT_EQ(away_.Open().size(), 1u);
  // The last line still says held=true: it reports the decision, not whether both requests could
  // be made.
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"read power source: no power status",
                                                   "keep-awake: system keep-awake request: set power request: denied",
                                                   "keep-awake: mode=always held=true"}));

  // The resume step uses up this failure, so the closing step that follows can still release the
  // away-mode handle and both fakes end empty.
  away_.Fail("close", {Error::New("stuck")});
  power_->ResumeRequests(ctx_);
  power_->CloseRequests();
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{"restore system keep-awake request after resume: set power request: denied",
                                      "restore away-mode request after resume: close power request: stuck"}));
  EXPECT_TRUE(system_.Open().empty());
  EXPECT_TRUE(away_.Open().empty());
}

}  // namespace
}  // namespace norvale::controller
