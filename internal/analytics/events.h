// The analytics side of the connection controller: automatic attempts, sessions
// that connect and sessions that end. The controller calls these while it holds
// its own lock, so an implementation returns at once (queueing its work without
// blocking) and never calls back into the controller.
#pragma once

#include <string_view>

#include "base/clock.h"
#include "internal/service/controller/session.h"
#include "internal/service/store/persistent.h"

namespace norvale::analytics {

// End reasons given to Ended.
inline constexpr std::string_view kEndUser = "user";
inline constexpr std::string_view kEndDrop = "drop";

class Events {
 public:
  virtual ~Events() = default;
  // An automatic connection attempt under `trigger` ("setup", "config_enabled",
  // "system", "boot" or "app_update").
  virtual void AutoAttempt(std::string_view trigger, const store::Intent& intent) = 0;
  virtual void Connected(const controller::Session& session) = 0;
  // `reason` is kEndUser or kEndDrop; `connected` is the session's length.
  virtual void Ended(const controller::Session& session, std::string_view reason, Duration connected) = 0;
};

// The sink until the service installs its hub: hears nothing.
class NoEvents final : public Events {
 public:
  void AutoAttempt(std::string_view, const store::Intent&) override {}
  void Connected(const controller::Session&) override {}
  void Ended(const controller::Session&, std::string_view, Duration) override {}
};

}  // namespace norvale::analytics
