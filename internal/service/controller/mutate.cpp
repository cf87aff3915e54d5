// The controller's one transactional change (`mutate`) and the five operations
// built on it: each checks its input, changes a copy of the saved state, and
// mutate saves it, applies the protection policy, and moves the status and the
// loop along when the intent changed.
#include <fmt/format.h>

#include "base/format.h"
#include "base/json_value.h"
#include "internal/service/controller/controller.h"
#include "internal/service/controller/disabled_config.h"

namespace norvale::controller {
namespace {

// Null stands for an absent key. The pointer leads into the given map, so it must not be used
// after that entry is erased or the map is replaced.
const json::Value* Member(const store::RemoteConfig& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? nullptr : &it->second;
}

// A missing "a", or one of another JSON type such as the text "true", counts as not allowed.
bool AllowTrue(const store::RemoteConfig& config) {
  const json::Value* a = Member(config, "a");
  return a && a->is_boolean() && a->get<bool>();
}

// "a" compared as a value, a missing one included.
bool SameAllow(const store::RemoteConfig& x, const store::RemoteConfig& y) {
  const json::Value* a = Member(x, "a");
  const json::Value* b = Member(y, "a");
  // With at least one side missing, the pointers are equal only when both are null, so a missing
  // "a" against a false one counts as a difference.
  if (!a || !b) return a == b;
  return *a == *b;
}

bool SameIntent(const store::Intent& a, const store::Intent& b) {
  return a.mode == b.mode && a.country_code == b.country_code && a.server_id == b.server_id &&
         a.protocol == b.protocol;
}

bool SameSettings(const store::Settings& a, const store::Settings& b) {
  return a.auto_connect == b.auto_connect && a.kill_switch == b.kill_switch && a.app_bypass == b.app_bypass;
}

// Member for member, the configuration compared as JSON values.
bool SameState(const store::Persistent& a, const store::Persistent& b) {
  // A member left out here would make a change to it alone look like no change, and MutateLocked
  // would return without saving it.
  return SameSettings(a.settings, b.settings) && a.setup_complete == b.setup_complete &&
         a.desired_connected == b.desired_connected && SameIntent(a.intent, b.intent) && a.boot_id == b.boot_id &&
         a.version == b.version && a.service_boot == b.service_boot && a.config == b.config;
}

bool UppercaseCountry(std::string_view code) {
  return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
}

}  // namespace

// The keep-awake note is taken after failures too, and under the same lock as the change, so no
// other holder of mu_ comes in between.
Error Controller::Mutate(std::string_view trigger, const ChangeFunc& change) {
  std::lock_guard lock(mu_);
  Error err = MutateLocked(trigger, change);
  NoteKeepAwakeLocked();
  return err;
}

Error Controller::MutateLocked(std::string_view trigger, const ChangeFunc& change) {
  store::Persistent candidate = saved_;
  // The change works on a copy, so one that fails halfway leaves nothing behind in saved_.
  NV_RETURN_IF_ERROR(change(candidate));
  // While protocol_save_error_ holds an error, even an unchanged state goes on to Save, so
  // repeating an operation also retries the write.
  if (SameState(candidate, saved_) && protocol_save_error_.empty()) return {};

  // Saving comes before anything in memory moves: on failure saved_, the status and the signals
  // are as they were.
  if (Error err = store_->Save(candidate)) return Errorf("persist connection intent: {}", err);

  // These comparisons need the old saved_, so they must stay ahead of the move further down.
  const bool intent_changed = candidate.desired_connected != saved_.desired_connected ||
                              candidate.setup_complete != saved_.setup_complete ||
                              !SameIntent(candidate.intent, saved_.intent) || !SameAllow(candidate.config, saved_.config);
  // Of the settings only the kill switch counts here; autoConnect or appBypass alone is saved
  // without a call to Prepare.
  const bool policy_changed = intent_changed || candidate.settings.kill_switch != saved_.settings.kill_switch;

  if (policy_changed && preparer_) {
    if (Error err = preparer_->Prepare(candidate)) {
      // The store already holds the candidate at this point, so the old state is written back over
      // it. If that write fails as well, both errors go into one message.
      if (Error restore = store_->Save(saved_)) {
        return Errorf("apply protection: {}; restore policy: {}", err.text(), restore);
      }
      // The write-back was itself a successful save of the current state, which settles an earlier
      // save error.
      protocol_save_error_.clear();
      return Errorf("apply protection: {}", err);
    }
  }

  saved_ = std::move(candidate);
  protocol_save_error_.clear();
  changed_.Raise();

  const bool wanted = ConnectionWanted(saved_);
  if (intent_changed) {
    ++revision_;
    fail_delay_ = Duration::zero();
    // This reads the old status to learn whether a session was open, so it must run before the
    // status is replaced below.
    if (status_.state == kConnected) EndLocked(AllowTrue(saved_.config) ? analytics::kEndUser : analytics::kEndDrop);
    trigger_ = trigger;
    recovering_ = false;
    status_ = controller::Snapshot{};
    if (cancel_) status_.state = kDisconnecting;
    // Order matters: with cancel_ set and a connection wanted, "connecting" overrides
    // "disconnecting".
    if (wanted) status_.state = kConnecting;
  }
  status_.settings = saved_.settings;
  status_.setup_complete = saved_.setup_complete;
  status_.desired_connected = saved_.desired_connected;
  if (intent_changed) {
    status_.mode = saved_.intent.mode;
    status_.server_id = saved_.intent.server_id;
    status_.country_code = saved_.intent.country_code;
    if (cancel_) cancel_();
  }
  // A kill switch change wakes the loop only while no connection is wanted; with one wanted, it is
  // saved and prepared without a wake.
  if (intent_changed || (policy_changed && !wanted)) wake_.Raise();
  return {};
}

Error Controller::Connect(const store::Intent& given) {
  // Capturing the argument by reference works because Mutate runs the change before it returns.
  return Mutate(kTriggerManual, [&given](store::Persistent& p) -> Error {
    store::Intent intent = given;
    intent.protocol.clear();
    // "auto" reuses the saved intent. Over a saved "fastest" it drops the protocol and takes a
    // given server; over a saved "country" it ignores what was given, so NL with nl-2 stays as it
    // is.
    if (intent.mode == "auto") {
      const std::string server_id = intent.server_id;
      intent = p.intent;
      if (intent.mode == "fastest") {
        intent.protocol.clear();
        if (!server_id.empty()) intent.server_id = server_id;
      }
    }
    // Checked after "auto" is resolved, so "auto" over a saved empty mode is refused here as well.
    if (intent.mode != "fastest" && intent.mode != "country") return Error::New("mode must be fastest or country");
    if (intent.mode == "country" && !UppercaseCountry(intent.country_code)) {
      return Error::New("countryCode must be two uppercase letters");
    }
    if (!p.setup_complete) return Error::New("initial setup is incomplete");
    if (!AllowTrue(p.config)) return Error::New("application is disabled by configuration");
    p.intent = std::move(intent);
    p.desired_connected = true;
    return {};
  });
}

Error Controller::Disconnect() {
  return Mutate("", [](store::Persistent& p) -> Error {
    // The intent stays saved, so a later Connect with "auto" can return to it.
    p.desired_connected = false;
    return {};
  });
}

Error Controller::Setup() {
  return Mutate(kTriggerSetup, [](store::Persistent& p) -> Error {
    // This comes before the check for a repeat, so Setup reports a disabled configuration even
    // when setup was completed earlier.
    if (!AllowTrue(p.config)) return Error::New("application configuration is unavailable or disabled");
    if (p.setup_complete) return {};
    p.setup_complete = true;
    p.desired_connected = p.settings.auto_connect;
    p.intent = store::Intent{.mode = "fastest"};
    return {};
  });
}

Error Controller::Settings(const std::map<std::string, bool>& changes) {
  return Mutate("", [&changes](store::Persistent& p) -> Error {
    // Every key is checked before any value is set. The map is sorted, so the error names the
    // first unknown key in key order.
    for (const auto& [key, value] : changes) {
      if (key != "autoConnect" && key != "killSwitch" && key != "appBypass") {
        return Error::New(fmt::format("unknown setting {}", Quote(key)));
      }
    }
    for (const auto& [key, value] : changes) {
      if (key == "autoConnect") p.settings.auto_connect = value;
      if (key == "killSwitch") p.settings.kill_switch = value;
      if (key == "appBypass") p.settings.app_bypass = value;
    }
    return {};
  });
}

Error Controller::Config(const store::RemoteConfig& fetched) {
  return Mutate(kTriggerConfigEnabled, [&fetched](store::Persistent& p) -> Error {
    const json::Value* a = Member(fetched, "a");
    // Only a boolean false takes this branch. A missing or non-boolean "a" replaces the whole
    // configuration below, and AllowTrue then reads it as not allowed.
    if (a && a->is_boolean() && !a->get<bool>()) {
      if (p.config.empty()) p.config = DisabledConfig();
      p.config["a"] = false;
      if (const json::Value* wi = Member(fetched, "wi")) p.config["wi"] = *wi;
    } else {
      p.config = fetched;
    }
    const json::Value* abp = Member(p.config, "abp");
    // Read from the resulting configuration, not from the fetched one, so turning off keeps
    // following a saved "abp". It overwrites an earlier appBypass setting, and a missing or
    // non-boolean "abp" gives true.
    p.settings.app_bypass = abp && abp->is_boolean() ? abp->get<bool>() : true;
    return {};
  });
}

}  // namespace norvale::controller
