// What the connection controller needs of the connection engine: one attempt at
// a time through `Run`, and three optional operations an engine may offer by
// also deriving from `Preparer`, `Recoverer` or `Idler`. The controller looks for
// them once, when it is built; an engine without them simply skips those steps.
//
// `ErrTunnelCleanupIncomplete` is the one error an attempt returns (wrapped with
// its cause) when it could not undo its changes to the machine; the controller
// stops for good on it.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "internal/service/controller/update.h"
#include "internal/service/store/persistent.h"

namespace norvale::controller {

// "tunnel cleanup incomplete". Always returned wrapped, so that Is finds it.
extern const Error ErrTunnelCleanupIncomplete;

// The progress callback of one attempt; may be called from any thread.
using ProgressFunc = std::function<void(const Update&)>;

class Engine {
 public:
  virtual ~Engine() = default;
  // Runs one connection attempt until it fails, ends, or `ctx` ends. Called
  // without the controller's lock. The controller may end `ctx` while it holds
  // its lock, so nothing that runs on the context's end may call `report`.
  virtual Error Run(const Context& ctx, const store::Intent& intent, const store::Settings& settings,
                    const ProgressFunc& report) = 0;
};

// Applies the protection policy that a saved state calls for. Called under the
// controller's lock: it must not call the controller nor wait for a progress report.
class Preparer {
 public:
  virtual ~Preparer() = default;
  virtual Error Prepare(const store::Persistent& state) = 0;
};

// Repairs the machine's network after an earlier run; called without the lock.
class Recoverer {
 public:
  virtual ~Recoverer() = default;
  virtual Error Recover(const Context& ctx) = 0;
};

// Applies the protection policy of the disconnected state; called without the lock.
class Idler {
 public:
  virtual ~Idler() = default;
  virtual Error Idle() = 0;
};

}  // namespace norvale::controller
