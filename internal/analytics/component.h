// The service's analytics hub as the rest of the service sees it: the
// controller's event sink, the pipe's "analytics" method, and the few calls the
// service run and the uninstall verb make. Every call but Close and
// ReportUninstall returns at once; none of them calls the controller.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "internal/analytics/events.h"

namespace norvale::analytics {

// The hub's answer when its work queue is full or its saved state is not yet
// loaded: "analytics work queue is full; retry later", marked busy (the pipe
// answers it with the code "busy").
Error BusyError();
// "analytics is not configured in this build".
extern const Error ErrNotConfigured;
// "analytics is stopping".
extern const Error ErrStopping;
// "no SDK client": the measurement client is not available.
extern const Error ErrNoClient;

// Causes of an unclean end of the previous run.
inline constexpr std::string_view kCauseCrash = "crash";
inline constexpr std::string_view kCauseKilled = "killed";
inline constexpr std::string_view kCauseReboot = "reboot";

// The pipe method "analytics": raw JSON parameters in, any JSON value out.
class AnalyticsHandler {
 public:
  virtual ~AnalyticsHandler() = default;
  virtual Result<json::Value> Handle(const Context& ctx, std::string_view params) = 0;
};

class Component : public Events, public AnalyticsHandler {
 public:
  // Queues the report of an unclean end of the previous run ("crash", "killed", "reboot").
  virtual void UncleanExit(std::string_view cause) = 0;
  // Whether the machine has internet access.
  virtual void SetOnline(bool online) = 0;
  // The attribution touch changed.
  virtual void TouchChanged() = 0;
  // The machine is about to sleep.
  virtual void Suspend() = 0;
  // Stops the hub and waits (within `ctx`) for its final job; later calls succeed at once.
  virtual Error Close(const Context& ctx) = 0;
  // Reports the product's removal and waits within `ctx`.
  virtual Error ReportUninstall(const Context& ctx) = 0;
};

}  // namespace norvale::analytics
