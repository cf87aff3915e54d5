// The connectivity and default-route watchers (see watchers.h).
#include "internal/network/watchers.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "internal/network/adapter.h"
#include "internal/network/route_generation.h"

namespace norvale::network {
namespace {

// How long stop waits for a watcher's thread to finish a callback before it
// lets the thread end on its own.
constexpr Duration kStopJoinLimit = std::chrono::seconds(1);

// The process's watcher registry: notification ids to wake signals.
struct Registry {
  // Guards both fields below, since ids are handed out by starting watchers while notifications
  // look them up.
  std::mutex mu;
  // Incremented before use, so the first watcher gets 1. Ids are not reused after a stop, which
  // keeps a late notification from waking a different watcher.
  std::uintptr_t last_id = 0;
  std::map<std::uintptr_t, std::shared_ptr<Signal>> wakes;
};

Registry& Watchers() {
  static Registry* r = new Registry();  // lives for the process
  return *r;
}

// Shared by the watcher's thread and its stop function, so it outlives whichever finishes first.
// `wake` asks for a reading, `done` asks the thread to leave, and `ended` reports that its loop is
// over.
struct ConnectivityTask {
  std::shared_ptr<Signal> wake = std::make_shared<Signal>();
  Event done;
  Event ended;
  std::thread::id thread_id;
};

void RunConnectivityTask(const std::shared_ptr<ConnectivityTask>& task, iphelper::ConnectivityHintSource& source,
                         const std::function<void(Connectivity)>& callback) {
  Context forever = Context::Background();
  std::optional<Connectivity> last;
  for (;;) {
    int which = WaitAny(forever, {&task->done, task->wake.get()});
    // Index 1 is the wake signal. `done` is tested again because both may be set at once, and a
    // stop must win over a pending reading.
    if (which != 1 || task->done.IsSet()) break;
    auto level = ReadConnectivity(source);
    // `last` stays untouched on failure, so the next good reading is still compared with the last
    // level reported.
    if (!level.ok()) continue;
    // Readings of internet, internet, local produce two callbacks: internet, then local.
    if (last && *last == *level) continue;
    last = *level;
    callback(*level);
  }
  task->ended.Set();
}

}  // namespace

void onHintChange(std::uintptr_t id) {
  Registry& reg = Watchers();
  std::lock_guard lock(reg.mu);
  // The lock is held across the lookup and the raise. An id that has been unregistered is not
  // found and nothing happens.
  if (auto it = reg.wakes.find(id); it != reg.wakes.end()) it->second->Raise();
}

Result<StopFunc> WatchConnectivity(std::function<void(Connectivity)> callback,
                                   iphelper::ConnectivityHintSource& source) {
  auto task = std::make_shared<ConnectivityTask>();
  task->wake->Raise();  // the first reading comes at once
  Registry& reg = Watchers();
  std::uintptr_t id;
  {
    std::lock_guard lock(reg.mu);
    id = ++reg.last_id;
    // Registered before the source is asked for notifications, so that a change arriving during
    // that call already finds its signal.
    reg.wakes[id] = task->wake;
  }
  auto unregister = [id] {
    Registry& r = Watchers();
    std::lock_guard lock(r.mu);
    r.wakes.erase(id);
  };
  auto notification = source.NotifyChange([id] { onHintChange(id); });
  if (!notification.ok()) {
    // No thread exists yet, so removing the registry entry undoes all that was set up.
    unregister();
    return notification.error();
  }
  // StopFunc must be copyable, but a thread and a unique_ptr are not, so copies of the stop
  // function share this block. Stop has to run before the last copy is gone: destroying a
  // std::thread that is still joinable terminates the process.
  struct Running {
    std::once_flag stopped;
    std::unique_ptr<iphelper::Registration> registration;
    std::thread thread;
  };
  auto running = std::make_shared<Running>();
  running->registration = std::move(*notification);
  // `source` is held by reference and must outlive the thread, which may run on past stop when it
  // is detached.
  running->thread = std::thread([task, &source, callback = std::move(callback)] {
    RunConnectivityTask(task, source, callback);
  });
  return StopFunc([task, running, unregister] {
    std::call_once(running->stopped, [&] {
      // The order matters: first cut off new notifications, then forget the id, and only then tell
      // the thread to leave.
      running->registration.reset();
      unregister();
      task->done.Set();
      // A stop called from inside the callback runs on the watcher's own thread, which cannot join
      // itself. For other callers the timed wait comes first because std::thread::join has no time
      // limit.
      if (running->thread.get_id() != std::this_thread::get_id() &&
          task->ended.WaitFor(SystemClock(), kStopJoinLimit)) {
        running->thread.join();
      } else {
        running->thread.detach();  // a callback is under way (or stop came from it); it ends on its own
      }
    });
  });
}

Result<StopFunc> WatchConnectivity(std::function<void(Connectivity)> callback) {
  return WatchConnectivity(std::move(callback), iphelper::SystemConnectivityHint());
}

StopFunc StartConnectivityWatcher(std::function<void(Connectivity)> callback,
                                  iphelper::ConnectivityHintSource& source) {
  auto stop = WatchConnectivity(std::move(callback), source);
  if (!stop.ok()) {
    Logf("watch connectivity: {}", stop.error());
    return [] {};
  }
  return *stop;
}

Result<StopFunc> WatchDefaultRoutes(std::function<void()> callback, iphelper::IpHelper& ip,
                                    std::atomic<std::uint64_t>& generation) {
  // `ip` and `generation` are captured by reference and must stay alive while notifications can
  // arrive.
  auto handler = [callback = std::move(callback), &ip, &generation](const iphelper::RouteChange& change) {
    if (change.kind == iphelper::RouteChangeKind::kLost) {
      generation.fetch_add(1);  // a default route may have come unseen
      return;
    }
    if (change.kind != iphelper::RouteChangeKind::kAdd || !change.row) return;
    const iphelper::RouteRow& row = *change.row;
    if (row.prefix_length != 0 || row.family != iphelper::Family::kIPv4) return;
    auto entry = ip.InterfaceEntry(row.luid);
    if (!entry.ok() || productAdapter(entry->friendly_name.substr(0, 256))) return;
    // Raised before the callback, so that code woken by it already sees the new generation.
    generation.fetch_add(1);
    callback();
  };
  auto registration = ip.NotifyRouteChange(std::move(handler));
  if (!registration.ok()) return registration.error();
  struct Held {
    std::mutex mu;
    std::unique_ptr<iphelper::Registration> registration;
  };
  auto held = std::make_shared<Held>();
  held->registration = std::move(*registration);
  return StopFunc([held] {
    // Declared outside the locked block so that the registration is destroyed after the mutex is
    // released. A second stop moves out a null pointer and does nothing.
    std::unique_ptr<iphelper::Registration> gone;
    {
      std::lock_guard lock(held->mu);
      gone = std::move(held->registration);
    }
  });
}

Result<StopFunc> WatchDefaultRoutes(std::function<void()> callback) {
  return WatchDefaultRoutes(std::move(callback), iphelper::SystemIpHelper(), RouteGeneration());
}

}  // namespace norvale::network
