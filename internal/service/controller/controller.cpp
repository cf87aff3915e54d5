// The controller's construction, queries and small operations; the state
// changes are in mutate.cpp and the loop in loop.cpp.
#include "internal/service/controller/controller.h"

#include <thread>

#include <fmt/format.h>

#include "platform/fs/random.h"

namespace norvale::controller {
namespace {

std::string RandomSessionId() {
  std::array<std::uint8_t, 16> bytes{};
  if (Error err = platform::FillRandom(bytes)) {
    // The kernel's source does not fail once it is ready; an empty identifier
    // is shown rather than a predictable one.
    return {};
  }
  std::string id;
  id.reserve(32);
  // Zero padding keeps two digits per byte, 0x0a giving "0a", so 16 bytes always fill the 32
  // reserved characters.
  for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(id), "{:02x}", b);
  return id;
}

}  // namespace

std::shared_ptr<Controller> Controller::New(std::shared_ptr<Store> store, std::shared_ptr<Engine> engine,
                                            store::Persistent loaded, ControllerOptions options) {
  return std::shared_ptr<Controller>(
      new Controller(std::move(store), std::move(engine), std::move(loaded), std::move(options)));
}

Controller::Controller(std::shared_ptr<Store> store, std::shared_ptr<Engine> engine, store::Persistent loaded,
                       ControllerOptions options)
    : store_(std::move(store)),
      engine_(std::move(engine)),
      saved_(std::move(loaded)),
      events_(std::make_shared<analytics::NoEvents>()),
      clock_(options.clock ? *options.clock : SystemClock()),
      session_id_(options.session_id ? std::move(options.session_id) : SessionIdSource(RandomSessionId)) {
  // These are borrowed views of the object engine_ owns, so they stay valid as long as engine_
  // does. Each is null when the engine does not derive from that interface.
  preparer_ = dynamic_cast<Preparer*>(engine_.get());
  recoverer_ = dynamic_cast<Recoverer*>(engine_.get());
  idler_ = dynamic_cast<Idler*>(engine_.get());

  status_.settings = saved_.settings;
  status_.setup_complete = saved_.setup_complete;
  status_.desired_connected = saved_.desired_connected;
  status_.mode = saved_.intent.mode;
  status_.country_code = saved_.intent.country_code;
  status_.server_id = saved_.intent.server_id;
  // A restored wish to connect shows as reconnecting from the first snapshot, before the loop has
  // started. The trigger set here is also what lets SetRestoreTrigger tell this case apart.
  if (ConnectionWanted(saved_)) {
    recovering_ = true;
    status_.state = kReconnecting;
    trigger_ = kTriggerSystem;
  }
  // Sets the baseline that NoteKeepAwakeLocked compares with; no signal is raised, so an owner
  // reads the first decision through KeepAwake.
  awake_ = DecideKeepAwake(saved_, status_.state, on_battery_);
}

void Controller::SetEvents(std::shared_ptr<analytics::Events> events) {
  std::lock_guard lock(mu_);
  // A null sink turns into NoEvents, which lets EndLocked call events_ without a check.
  events_ = events ? std::move(events) : std::make_shared<analytics::NoEvents>();
}

void Controller::SetRestoreTrigger(std::string_view trigger) {
  std::lock_guard lock(mu_);
  if (!trigger_.empty()) trigger_ = trigger;
}

void Controller::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  // A repeated call must leave stop_ alone, since it is the only handle Close has on the running
  // loop.
  if (started_) return;
  started_ = true;
  auto [loop_ctx, cancel] = WithCancel(ctx);
  stop_ = cancel;
  // The thread holds the controller until the loop has ended and set done.
  std::thread([self = shared_from_this(), loop_ctx = loop_ctx] { self->Loop(loop_ctx); }).detach();
}

void Controller::NetworkChanged() {
  std::lock_guard lock(mu_);
  if (!waiting_) return;
  // Clearing the flag before raising means several network changes during one wait raise the
  // signal once.
  waiting_ = false;
  wake_.Raise();
}

Snapshot Controller::Snapshot() const {
  std::lock_guard lock(mu_);
  controller::Snapshot copy = status_;
  // The save error is joined to the copy only, as in "first; second", so repeated snapshots do not
  // pile it up in status_.
  if (!protocol_save_error_.empty()) {
    if (!copy.error.empty()) copy.error += "; ";
    copy.error += protocol_save_error_;
  }
  return copy;
}

store::Persistent Controller::Persistent() const {
  std::lock_guard lock(mu_);
  return saved_;
}

Error Controller::Err() const {
  std::lock_guard lock(mu_);
  return fatal_error_;
}

Error Controller::Close(const Context& ctx) {
  CancelFunc stop;
  {
    // The lock covers only the copy of stop_. Holding it through the wait below would block a loop
    // that needs mu_ to finish, and Err takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    stop = stop_;
  }
  if (stop) stop();
  if (!done_.Wait(ctx)) return ctx.Err();
  return Err();
}

KeepAwakeDecision Controller::KeepAwake() const {
  std::lock_guard lock(mu_);
  return DecideKeepAwake(saved_, status_.state, on_battery_);
}

void Controller::SetOnBattery(bool on_battery) {
  std::lock_guard lock(mu_);
  on_battery_ = on_battery;
  // Battery state feeds the decision, so it is evaluated again in the same locked section that
  // changed it.
  NoteKeepAwakeLocked();
}

// The caller holds mu_. Any change to saved_, status_.state or on_battery_ can alter the result,
// while an equal decision raises nothing.
void Controller::NoteKeepAwakeLocked() {
  KeepAwakeDecision now = DecideKeepAwake(saved_, status_.state, on_battery_);
  if (now == awake_) return;
  awake_ = std::move(now);
  keep_awake_.Raise();
}

// The caller holds mu_, and session_ must still describe the ending session, because its length is
// measured from connected_at.
void Controller::EndLocked(std::string_view reason) {
  events_->Ended(session_, reason, clock_.Now() - session_.connected_at);
}

std::string Controller::NewSessionId() const { return session_id_(); }

std::int64_t Controller::NowMillis() const {
  // The cast drops the fraction: 1999.9 ms becomes 1999.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
}

}  // namespace norvale::controller
