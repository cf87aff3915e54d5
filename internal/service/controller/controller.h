// The service's connection state machine. It owns the saved state while the
// service runs and the status snapshot the pipe returns, and runs one
// background loop that makes at most one connection attempt at a time through
// the engine, retrying failed attempts with an exponential delay. Every change
// of intent, settings, set-up or remote configuration goes through `mutate`:
// save, apply the protection policy, end a running attempt, wake the loop.
//
// One mutex guards everything. Under it the controller saves the state, calls
// the engine's Prepare, tells analytics of sessions and decides keep-awake, so
// none of those may call back here. The engine's Run, Idle and Recover are
// called without it.
//
// The controller is shared: the loop's thread holds a reference while it runs,
// so the object outlives the loop however the owner drops it. `Close` stops the
// loop and waits for it within a context.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/analytics/events.h"
#include "internal/service/controller/engine.h"
#include "internal/service/controller/keep_awake.h"
#include "internal/service/controller/session.h"
#include "internal/service/controller/snapshot.h"
#include "internal/service/controller/state_store.h"
#include "internal/service/store/persistent.h"

namespace norvale::controller {

// Triggers: what caused the current intent.
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerSetup = "setup";
inline constexpr std::string_view kTriggerConfigEnabled = "config_enabled";
inline constexpr std::string_view kTriggerSystem = "system";
inline constexpr std::string_view kTriggerBoot = "boot";
inline constexpr std::string_view kTriggerAppUpdate = "app_update";

// Builds a session identifier: 32 lower-case hexadecimal digits of 16 random bytes.
using SessionIdSource = std::function<std::string()>;

struct ControllerOptions {
  // Retry timers and times of day; the system clock when null.
  Clock* clock = nullptr;
  // Session identifiers; 16 bytes from the kernel's random source when empty.
  SessionIdSource session_id;
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  static std::shared_ptr<Controller> New(std::shared_ptr<Store> store, std::shared_ptr<Engine> engine,
                                         store::Persistent loaded, ControllerOptions options = {});

  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Replaces the analytics sink (NoEvents until then).
  void SetEvents(std::shared_ptr<analytics::Events> events);
  // Replaces the trigger only when the loaded state wanted a connection.
  void SetRestoreTrigger(std::string_view trigger);
  // Starts the loop on its own thread, under a child of `ctx`. Once only.
  void Start(const Context& ctx);
  // Ends a retry wait at once; does nothing outside one.
  void NetworkChanged();

  controller::Snapshot Snapshot() const;
  store::Persistent Persistent() const;
  // The error that ended the loop for good; empty while it runs.
  Error Err() const;
  // Stops the loop and waits until it has ended (returning Err) or `ctx` ends
  // (returning the context's error).
  Error Close(const Context& ctx);

  // Raised after every change that mutate saved.
  Signal& Changed() { return changed_; }
  // Set when the loop has ended.
  Event& Done() { return done_; }
  // Raised when the keep-awake decision changed.
  Signal& KeepAwakeChanged() { return keep_awake_; }

  // The current keep-awake decision.
  KeepAwakeDecision KeepAwake() const;
  void SetOnBattery(bool on_battery);

  // The state-changing operations. A failure leaves everything as it was.
  Error Connect(const store::Intent& intent);
  Error Disconnect();
  Error Setup();
  Error Settings(const std::map<std::string, bool>& changes);
  Error Config(const store::RemoteConfig& fetched);

 private:
  using ChangeFunc = std::function<Error(store::Persistent&)>;

  Controller(std::shared_ptr<Store> store, std::shared_ptr<Engine> engine, store::Persistent loaded,
             ControllerOptions options);

  Error Mutate(std::string_view trigger, const ChangeFunc& change);
  Error MutateLocked(std::string_view trigger, const ChangeFunc& change);

  // The loop and its parts (loop.cpp).
  void Loop(const Context& ctx);
  bool Pass(const Context& ctx);
  bool RecoverNetwork(const Context& ctx);
  void OnUpdate(std::uint64_t revision, const Context& attempt, const Update& update);
  // Waits `delay` on the clock, a wake signal, or the end of `ctx`; false on the latter.
  bool WaitRetry(const Context& ctx, Duration delay);

  void EndLocked(std::string_view reason);
  void NoteKeepAwakeLocked();
  std::string NewSessionId() const;
  std::int64_t NowMillis() const;

  mutable std::mutex mu_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Engine> engine_;
  Preparer* preparer_ = nullptr;
  Recoverer* recoverer_ = nullptr;
  Idler* idler_ = nullptr;
  store::Persistent saved_;
  controller::Snapshot status_;
  std::uint64_t revision_ = 0;
  CancelFunc cancel_;
  Signal wake_;
  Event done_;
  CancelFunc stop_;
  Duration retry_delay_ = std::chrono::seconds(3);
  Error fatal_error_;
  std::shared_ptr<analytics::Events> events_;
  std::string trigger_;
  std::uint64_t reported_ = std::numeric_limits<std::uint64_t>::max();
  controller::Session session_;
  Duration max_retry_delay_ = std::chrono::seconds(60);
  Clock& clock_;
  Duration fail_delay_{0};
  bool waiting_ = false;
  bool recovering_ = false;
  std::string protocol_save_error_;
  Signal keep_awake_;
  KeepAwakeDecision awake_;
  bool on_battery_ = false;
  Signal changed_;
  SessionIdSource session_id_;
  bool started_ = false;
};

}  // namespace norvale::controller
