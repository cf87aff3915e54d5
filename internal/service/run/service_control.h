// The two careful sequences the installer's verbs run against the service
// manager: starting the service when it should run but does not, with bounded
// retries that give way to a pending installation; and stopping it before an
// update or removal so that the manager cannot start it again meanwhile. Both
// work against small interfaces, so the manager, the clock and the sleep can be
// replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvale::service {

using serviceState = std::uint32_t;

// "the service is not installed".
extern const Error ErrServiceNotInstalled;

// What starting needs of the service manager.
class serviceControl {
 public:
  virtual ~serviceControl() = default;
  virtual Result<bool> Disabled() = 0;
  virtual Error Start() = 0;
  virtual Result<bool> Stopped() = 0;
  // An installation or recovery is under way.
  virtual Result<bool> TransactionPending() = 0;
};

// What stopping needs of an opened service.
class serviceStopper {
 public:
  virtual ~serviceStopper() = default;
  virtual Error Disable() = 0;
  virtual Result<serviceState> State() = 0;
  virtual Error Stop() = 0;
};

using ContextSleep = std::function<Error(const Context& ctx, Duration d)>;
using PlainSleep = std::function<void(Duration d)>;
using CurrentTime = std::function<SteadyTime()>;

// Waits `d` on the context's clock; the context's error when it ends first.
Error sleepContext(const Context& ctx, Duration d);

// Whether "install.ini" exists in the folder "updates" of the install root
// (the parent of the program's folder).
Result<bool> installerJournalExists(const std::string& program_path);

Result<bool> startWanted(serviceControl& service);
Result<bool> transactionPending(serviceControl& service);
Error ensureServiceRunning(const Context& ctx, serviceControl& service, const ContextSleep& sleep);
Error stopService(serviceStopper& service, const CurrentTime& now, const PlainSleep& sleep);

}  // namespace norvale::service
