// The service handler the service manager drives: it reports the service
// starting and at once running, runs `serve` on a task of its own, turns the
// manager's controls into the service's events, and on a stop waits at most
// 85 s for `serve` before it gives up with service-specific code 3.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/scm/dispatcher.h"

namespace norvale::service {

// The four signals a serve routine waits on (absent ones never fire).
struct serviceEvents {
  Event* running = nullptr;
  Signal* resumed = nullptr;
  Signal* suspended = nullptr;
  Signal* source = nullptr;
};

using ServeFunc = std::function<Error(const Context& ctx, const serviceEvents& events)>;

inline constexpr Duration kStopLimit = std::chrono::seconds(85);
inline constexpr std::uint32_t kStoppingWaitHintMs = 90'000;
inline constexpr std::uint32_t kRunningControls = 0x45;

class windowsService final : public platform::scm::ServiceHandler {
 public:
  windowsService(ServeFunc serve, Clock& clock) : serve_(std::move(serve)), clock_(clock) {}
  ~windowsService() override;
  platform::scm::ExitStatus Execute(const std::vector<std::string>& args, platform::scm::ChangeRequests& requests,
                                    platform::scm::StatusSink& status) override;
  // True when `serve` was still running when Execute returned; the program
  // must then end at once without running its destructors.
  bool abandoned() const { return abandoned_; }

 private:
  struct Run;
  ServeFunc serve_;
  Clock& clock_;
  std::shared_ptr<Run> run_;
  bool abandoned_ = false;
};

}  // namespace norvale::service
