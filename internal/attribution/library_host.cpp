/*
 * Runs the attribution SDK behind one loop: Run loads the saved state, then repeats Step after
 * each timer tick or wake-up until its context ends. Other threads leave input through Apply and
 * Payable under mu_ and raise wake_; the loop copies that input out and does its SDK calls and
 * file writes without the lock. An event name moves from accepted_ to pending to tracked in the
 * saved state, and leaves pending for tracked only once the SDK reports it persisted. A change of
 * server, key or setup stops the client, and the same Step may start a new one.
 */
#include "internal/attribution/library_host.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json_value.h"
#include "internal/attribution/handoff.h"
#include "internal/attribution/strict_json.h"
#include "platform/fs/read_file.h"

namespace norvale::attribution {

namespace {

// Passed to the client's Shutdown as its timeout, so Stop, and with it the end of Run, may have to
// wait this long.
constexpr Duration kShutdownLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxStateBytes = 1 << 20;
constexpr std::size_t kMaxOverridesBytes = 64 * 1024;
// Stands in for a sequence number when no snapshot could be taken. Confirm needs a last_sequence
// greater than the stored one, and nothing exceeds the maximum.
constexpr std::uint64_t kNeverConfirmed = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMachineScope = 2;

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void Erase(std::vector<std::string>& list, const std::string& name) {
  list.erase(std::remove(list.begin(), list.end(), name), list.end());
}

// " label=value" when the value is present.
void Part(std::string& line, std::string_view label, const std::optional<std::string>& value) {
  if (value) line += fmt::format(" {}={}", label, *value);
}

class LibraryClient final : public Client {
 public:
  explicit LibraryClient(mivo::Client c) : c_(std::move(c)) {}
  Result<mivo::AttributionTouch> AttributionTouch() override { return c_.AttributionTouch(); }
  Result<mivo::DiagnosticSnapshot> DiagnosticSnapshot() override { return c_.DiagnosticSnapshot(); }
  Error Shutdown(Duration timeout) override { return c_.Shutdown(timeout); }
  Result<mivo::StartupState> StartupState() override { return c_.StartupState(); }
  Error Track(std::string_view name) override { return c_.Track(name); }

 private:
  mivo::Client c_;
};

class LibrarySDK final : public SDK {
 public:
  explicit LibrarySDK(mivo::Library lib) : lib_(std::move(lib)) {}
  // The transport goes to the library by address, not as a copy made here. A start failure is
  // handed back unchanged for LibraryHost::Start to log and retry.
  Result<std::unique_ptr<Client>> Start(const mivo::Options& options, const mivo::BaseTransport& transport) override {
    auto c = mivo::StartWithTransport(lib_, &transport, options);
    if (!c.ok()) return c.error();
    return std::unique_ptr<Client>(std::make_unique<LibraryClient>(std::move(*c)));
  }

 private:
  mivo::Library lib_;
};

struct OverridesDoc {
  // Declared so that the strict read knows the member; its parsed value is not used, as
  // ReadOverrides takes the raw text instead.
  json::Value device_signals;
  std::string route_gate;
  std::string tpm_attestation;
  std::string lookup_address;
};
void DescribeJson(json::Members& m, OverridesDoc& r) {
  m.Field("device_signals", r.device_signals)
      .Field("route_gate", r.route_gate)
      .Field("tpm_attestation", r.tpm_attestation)
      .Field("lookup_address", r.lookup_address);
}

}  // namespace

std::shared_ptr<SDK> WrapLibrary(mivo::Library lib) { return std::make_shared<LibrarySDK>(std::move(lib)); }

// Values other than 1 and 2, including 0, give PRODUCTION. The text is stored in the saved key
// records, so changing one would make existing records no longer match and add new ones.
std::string EnvironmentName(std::uint32_t environment) {
  switch (environment) {
    case 1: return "DEVELOPMENT";
    case 2: return "STAGING";
    default: return "PRODUCTION";
  }
}

void DescribeJson(json::Members& m, KeyRecord& r) {
  m.Field("appKey", r.appKey).Field("environment", r.environment);
}

void DescribeJson(json::Members& m, State& r) {
  m.Field("pending", r.pending, json::kOmitEmpty)
      .Field("tracked", r.tracked, json::kOmitEmpty)
      .Field("keys", r.keys, json::kOmitEmpty);
}

// A missing file is a normal first run and gives an empty State. An unreadable, oversized or
// malformed file gives an error; Run then goes on with an empty state, which the next successful
// Save writes over the old file.
Result<State> LoadState(const std::string& dir) {
  bool missing = false;
  auto data = platform::ReadFileBounded(dir + "/" + std::string(kStateFile), kMaxStateBytes, missing);
  if (!data.ok()) return data.error();
  State st;
  if (missing) return st;
  if (Error err = json::Read(*data, st, json::ReadOptions{.max_bytes = kMaxStateBytes})) return err;
  return st;
}

// Has three outcomes: an error, an empty optional when the file does not exist, and the overrides.
// Parse failures share one fixed message, so the log shows no detail of the content.
Result<std::optional<mivo::PaidEvidenceOverrides>> ReadOverrides(const std::string& path) {
  bool missing = false;
  auto data = platform::ReadFileBounded(path, kMaxOverridesBytes, missing);
  if (!data.ok()) return data.error();
  if (missing) return std::optional<mivo::PaidEvidenceOverrides>();
  const Error malformed = Error::New("not one object of the override schema");
  auto object = OneObject(*data);
  if (!object) return malformed;
  OverridesDoc doc;
  if (json::Read(*object, doc, json::ReadOptions{.strict = true})) return malformed;
  mivo::PaidEvidenceOverrides o{.route_gate = doc.route_gate,
                                .tpm_attestation = doc.tpm_attestation,
                                .lookup_address = doc.lookup_address};
  // The device signals travel as written, so their member order and number
  // texts reach the library unchanged.
  if (auto raw = RawMember(*object, "device_signals"); raw && *raw != "null") o.device_signals = std::string(*raw);
  return std::optional<mivo::PaidEvidenceOverrides>(std::move(o));
}

// Gives an empty Campaign, with an empty kind, for touches that are neither referral nor paid, and
// for a paid touch that lacks both acquisition data and one of its two ids. Acquisition data wins
// over the fallbacks for both kinds.
Campaign CampaignOf(const mivo::AttributionTouch& touch) {
  const std::string& kind = touch.touch_kind;
  if (kind != "referral" && kind != "paid") return {};
  Campaign c{.kind = kind, .parameters = {}, .ok = true};
  if (touch.acquisition) {
    c.parameters["source"] = touch.acquisition->source;
    c.parameters["medium"] = touch.acquisition->medium;
    if (touch.acquisition->campaign) c.parameters["campaign"] = *touch.acquisition->campaign;
    if (touch.acquisition->campaign_id) c.parameters["campaign_id"] = *touch.acquisition->campaign_id;
  } else if (kind == "referral") {
    c.parameters = {{"source", "invite"}, {"medium", "referral"}};
  } else {
    // Without acquisition data the campaign id fills two parameters: network "n1" and campaign
    // "c9" give source=n1, medium=paid, campaign=c9 and campaign_id=c9.
    if (!touch.paid_network_id || !touch.paid_campaign_id) return {};
    c.parameters = {{"source", *touch.paid_network_id},
                    {"medium", "paid"},
                    {"campaign", *touch.paid_campaign_id},
                    {"campaign_id", *touch.paid_campaign_id}};
  }
  return c;
}

LibraryHost::LibraryHost(Config cfg) : cfg_(std::move(cfg)) {}

void LibraryHost::Log(const std::string& text) {
  if (cfg_.log) cfg_.log("attribution: " + text);
}

// Compares with the last status only, so the texts A, A, B, A log three lines. This lets Step
// report on each pass without flooding the log.
void LibraryHost::Status(const std::string& text) {
  if (text == status_) return;
  status_ = text;
  Log(text);
}

// Stores the latest values and leaves the work to the loop. If two calls come before the next
// Step, only the later values are acted on.
void LibraryHost::Apply(bool setup_complete, const store::RemoteConfig& config) {
  {
    std::lock_guard lock(mu_);
    setup_ = setup_complete;
    config_ = config;
  }
  wake_->Raise();
}

// Names without one of the two prefixes are dropped silently. The rest are copied and queued;
// duplicates are allowed here, as Record filters them against the saved state.
void LibraryHost::Payable(std::string_view event_name) {
  if (!event_name.starts_with("first_open_ip_") && !event_name.starts_with("first_connect_ip_")) return;
  {
    std::lock_guard lock(mu_);
    accepted_.emplace_back(event_name);
  }
  wake_->Raise();
}

// Returns a copy, so the caller needs no lock. The last campaign found stays available after the
// SDK has stopped.
Campaign LibraryHost::CampaignDetails() {
  std::lock_guard lock(mu_);
  if (campaign_.kind.empty()) return {};
  return campaign_;
}

// Only stores the callback: it is not called for a campaign already held, so a caller that
// registers late should also read CampaignDetails.
void LibraryHost::SetTouchChanged(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  touch_changed_ = std::move(callback);
}

// Blocks until the context ends. Names are recorded and saved from the first pass on, but the SDK
// is not started before the running event has been seen.
void LibraryHost::Run(const Context& ctx, Event& running) {
  auto loaded = LoadState(cfg_.dir);
  if (loaded.ok()) {
    st_ = std::move(*loaded);
  } else {
    Log(fmt::format("state unreadable, starting empty: {}", loaded.error()));
  }
  Clock& clock = cfg_.clock ? *cfg_.clock : ctx.clock();
  // Shared with the timer callback, which keeps the signal alive should it fire while Run is
  // returning.
  auto tick = std::make_shared<Signal>();
  auto arm = [&] { return clock.AfterFunc(cfg_.retry, [tick] { tick->Raise(); }); };
  std::unique_ptr<Timer> timer = arm();
  bool started = false;
  for (;;) {
    Step(started);
    if (cfg_.stepped) cfg_.stepped();
    // The order of the list matters, as index 0 is the tick. Once running has been seen it leaves
    // the list, because an event that stays set would end each wait at once.
    int which = started ? WaitAny(ctx, {tick.get(), wake_.get()}) : WaitAny(ctx, {tick.get(), wake_.get(), &running});
    if (which < 0) break;
    // Only a tick re-arms the one-shot timer. Other wake-ups leave it running, so frequent ones
    // cannot put off the periodic retry.
    if (which == 0) timer = arm();
    // The running signal may have come with another wake-up.
    if (running.IsSet()) started = true;
  }
  // Names accepted since the last Step are put on disk first, then Stop confirms what it can, and
  // a failed save gets one more try. done_ is set last, after the final state change.
  Record();
  Stop();
  if (dirty_) Save();
  timer->Stop();
  done_.Set();
}

// The order is deliberate: new names are saved before the SDK is touched, an outdated client is
// stopped before a new one is started, and tracking comes before confirming.
void LibraryHost::Step(bool started) {
  Record();
  if (dirty_) Save();
  bool setup = false;
  store::RemoteConfig config;
  {
    // Copied out so that Apply and Payable are not held up while the SDK is working.
    std::lock_guard lock(mu_);
    setup = setup_;
    config = config_;
  }
  Resolved server = Resolve(cfg_.built_in, config, cfg_.development(), cfg_.app_key_prefix);
  // Keeps the client only while setup is complete and the resolved origin and key equal those it
  // was started with. For example, a new key at the same origin stops it here and can start
  // another below.
  if (client_ && !(server.usable && setup && server.origin == server_.origin && server.app_key == server_.app_key)) {
    Stop();
  }
  if (!client_) {
    if (!server.usable && SwitchedOff(config)) {
      Status("switched off by the configuration");
    } else if (!server.usable) {
      Status("off: no attribution server configured");
    } else if (!setup) {
      Status("waiting for setup");
    } else if (started) {
      Start(server.origin, server.app_key);
    }
  }
  if (client_) {
    Track();
    Confirm();
    Report();
  }
}

void LibraryHost::Record() {
  std::vector<std::string> accepted;
  {
    std::lock_guard lock(mu_);
    accepted.swap(accepted_);
  }
  bool added = false;
  for (const std::string& name : accepted) {
    // Checking both lists makes a name count once across restarts. A name the SDK rejected is in
    // neither list, so it would be queued again if it were accepted again.
    if (Contains(st_.pending, name) || Contains(st_.tracked, name)) continue;
    st_.pending.push_back(name);
    added = true;
    Log(fmt::format("{} accepted; it is tracked once the SDK is ready", name));
  }
  if (added) Save();
}

// A failure sets dirty_, which makes the next Step try again, and is logged only when its text
// changes. Success clears the remembered text, so the same failure later is logged anew.
void LibraryHost::Save() {
  Error err = cfg_.write ? cfg_.write(kStateFile, json::Write(st_)) : Error::New("no writer");
  if (!err) {
    dirty_ = false;
    save_err_.clear();
    return;
  }
  dirty_ = true;
  if (err.text() != save_err_) {
    save_err_ = err.text();
    Log(fmt::format("save state: {} (retried)", err));
  }
}

// Leaves client_ null on failure, which is what makes a later Step try again. The handoff and
// overrides files are read afresh on each attempt, and trouble with either is logged without
// preventing the start.
void LibraryHost::Start(const std::string& origin, const std::string& app_key) {
  // The loader is called once per host, even if it fails; after a failed load each later Start
  // returns early without another log line.
  if (!loaded_) {
    loaded_ = true;
    auto lib = cfg_.load ? cfg_.load() : Result<std::shared_ptr<SDK>>(Error::New("no loader"));
    if (lib.ok()) {
      library_ = std::move(*lib);
    } else {
      Log(fmt::format("load the SDK: {}", lib.error()));
    }
  }
  if (!library_) return;

  std::optional<mivo::StartupEvidence> evidence;
  std::string token_source = "none";
  if (!cfg_.handoff.empty()) {
    auto handoff = ReadHandoff(cfg_.handoff);
    // A successful read can still hold no token; then the source stays "none" and no evidence is
    // created.
    if (!handoff.ok()) {
      Log(fmt::format("installer token ignored: {}", handoff.error()));
    } else if (*handoff) {
      token_source = mivo::HandoffSourceText((*handoff)->source);
      evidence.emplace().installer_token = **handoff;
    }
  }
  if (cfg_.development() && !cfg_.overrides.empty()) {
    auto overrides = ReadOverrides(cfg_.overrides);
    if (!overrides.ok()) {
      Log(fmt::format("paid-evidence overrides ignored: {}", overrides.error()));
    } else if (*overrides) {
      // Overrides can be present without an installer token, so the evidence may not exist yet.
      if (!evidence) evidence.emplace();
      evidence->paid_evidence_overrides = **overrides;
    }
  }

  // The key is recorded before the SDK starts, so it is listed even when the start fails. The
  // search keeps one record per key and environment pair.
  KeyRecord key{app_key, EnvironmentName(cfg_.environment)};
  if (std::find(st_.keys.begin(), st_.keys.end(), key) == st_.keys.end()) {
    st_.keys.push_back(key);
    Save();
  }

  mivo::Options options{
      .server_origin = origin,
      .app_key = app_key,
      .app_id = cfg_.app_id,
      .app_version = cfg_.app_version,
      .data_dir = cfg_.data_dir,
      .environment = cfg_.environment,
      .key_scope = kMachineScope,
      .allow_insecure_loopback = cfg_.development() && Server{origin, app_key}.Loopback(),
      .startup_evidence = evidence,
      .initial_customer_user_id = "",
      // Only a wake-up: it holds its own reference, as it may run after Shutdown.
      .on_change = [wake = wake_](std::uint32_t) { wake->Raise(); },
  };
  auto client = library_->Start(options, cfg_.transport);
  if (!client.ok()) {
    std::string text = fmt::format("start the SDK: {} (retried every {})", client.error(), FormatDuration(cfg_.retry));
    if (text != start_err_) {
      start_err_ = text;
      Log(text);
    }
    return;
  }
  client_ = std::move(*client);
  server_ = Server{origin, app_key};
  start_err_.clear();
  Status(fmt::format("SDK started for {} (installer token: {})", origin, token_source));
}

void LibraryHost::Stop() {
  if (!client_) return;
  // Last chance to confirm, as the snapshot needs a live client. Names still unconfirmed stay in
  // pending, and clearing admitted_ makes the next client track them again.
  Confirm();
  if (Error err = client_->Shutdown(kShutdownLimit)) Log(fmt::format("shut the SDK down: {}", err));
  client_.reset();
  admitted_.clear();
  Status("SDK stopped");
}

// Hands each pending name to the current client once. An empty pending list counts as all
// admitted, so an idle pass makes no SDK call here.
void LibraryHost::Track() {
  bool all_admitted = std::all_of(st_.pending.begin(), st_.pending.end(),
                                  [this](const std::string& n) { return admitted_.contains(n); });
  if (all_admitted) return;
  auto state = client_->StartupState();
  if (!state.ok() || state->state != "ready") return;
  bool dropped = false;
  // Iterates over a copy because a rejected name is erased from st_.pending inside the loop, which
  // would invalidate the iterators.
  const std::vector<std::string> pending = st_.pending;
  for (const std::string& name : pending) {
    if (admitted_.contains(name)) continue;
    Error err = client_->Track(name);
    if (!err) {
      // The sequence right after tracking: the name is confirmed once the
      // library has persisted past it. Without a snapshot it never is in this run.
      auto snap = client_->DiagnosticSnapshot();
      admitted_[name] = snap.ok() ? snap->event_runtime.last_sequence : kNeverConfirmed;
      track_err_.erase(name);
      Log(fmt::format("tracked {}", name));
    } else if (mivo::HasStatus(err, MIVO_INVALID_ARGUMENT)) {
      Erase(st_.pending, name);
      track_err_.erase(name);
      dropped = true;
      Log(fmt::format("{} cannot be tracked: {}", name, err));
    } else {
      std::string text = fmt::format("track {}: {} (retried later)", name, err);
      if (track_err_[name] != text) {
        track_err_[name] = text;
        Log(text);
      }
    }
  }
  if (dropped) Save();
}

// Moves names from pending to tracked once nothing awaits persistence and the sequence has
// advanced. A name admitted at sequence 7 stays pending while last_sequence is 7 and moves at 8.
// If the process ends before that, the name is still pending on disk and is tracked again in the
// next run.
void LibraryHost::Confirm() {
  if (admitted_.empty()) return;
  auto snap = client_->DiagnosticSnapshot();
  if (!snap.ok() || snap->event_runtime.pending_persistence != 0) return;
  bool moved = false;
  const std::vector<std::string> pending = st_.pending;
  for (const std::string& name : pending) {
    auto it = admitted_.find(name);
    if (it == admitted_.end() || it->second >= snap->event_runtime.last_sequence) continue;
    Erase(st_.pending, name);
    st_.tracked.push_back(name);
    admitted_.erase(it);
    moved = true;
    Log(fmt::format("{} stored by the SDK", name));
  }
  if (moved) Save();
}

// Builds one line such as "state=ready activated=true touch=paid campaign=c9" and logs it through
// Status only when it differs from the last. Each query may fail on its own; a failed touch or
// snapshot just leaves its part out.
void LibraryHost::Report() {
  std::string line;
  auto state = client_->StartupState();
  if (!state.ok()) {
    line = fmt::format("state=? ({})", state.error());
  } else {
    line = fmt::format("state={} activated={}", state->state, state->activated_at ? "true" : "false");
    Part(line, "reset", state->root_reset_reason);
    Part(line, "error", state->last_error_code);
    Part(line, "block", state->block_reason);
  }
  auto touch = client_->AttributionTouch();
  if (touch.ok()) {
    line += fmt::format(" touch={}", touch->touch_kind);
    Part(line, "campaign", touch->paid_campaign_id);
    // The campaign is updated as part of reporting. When the touch query fails, the previous one
    // is kept.
    SetCampaign(*touch);
  }
  auto snap = client_->DiagnosticSnapshot();
  if (snap.ok()) {
    line += fmt::format(" config={} events={}", snap->sdk_config.freshness, snap->event_runtime.queued_events);
    Part(line, "delivery", snap->event_runtime.last_delivery_code);
    if (const auto& paid = snap->paid_evidence) {
      line += " paid=[";
      for (std::size_t i = 0; i < paid->subjects.size(); ++i) {
        const mivo::DiagnosticPaidSubject& s = paid->subjects[i];
        if (i > 0) line += "; ";
        line += s.purpose;
        if (s.event_name) line += ":" + *s.event_name;
        line += fmt::format(" {} collections={}", s.phase, s.collections);
        Part(line, "decision", s.decision_state);
        Part(line, "route", s.route_gate);
        Part(line, "lookup", s.lookup_status);
        Part(line, "failure", s.last_failure_code);
      }
      line += "]";
      Part(line, "overrides", paid->debug_overrides);
      Part(line, "paid_failure", paid->last_failure_code);
    }
  }
  Status(line);
}

void LibraryHost::SetCampaign(const mivo::AttributionTouch& touch) {
  Campaign next = CampaignOf(touch);
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    // Each Step ends up here, so an unchanged campaign must return early or the callback would run
    // on every pass.
    if (next.kind == campaign_.kind && next.parameters == campaign_.parameters) return;
    campaign_ = next;
    // A touch without a campaign clears the stored one but does not notify.
    if (!next.kind.empty()) notify = touch_changed_;
  }
  // Called after the lock is released, so the callback may call CampaignDetails, which takes mu_
  // itself. It runs on the thread of Run and delays the loop while it works.
  if (notify) notify();
}

}  // namespace norvale::attribution
