// The attribution host as the service run sees it: the task that drives the
// attribution library, fed with the set-up flag and the remote configuration,
// told of payable analytics events, and asked for the current campaign. The
// real host (built on the library binding) and the null host below implement it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/sync.h"
#include "internal/service/store/persistent.h"

namespace norvale::attribution {

// The campaign of the current attribution touch.
struct Campaign {
  std::string kind;
  std::map<std::string, std::string> parameters;
  bool ok = false;  // false when there is none
};

class Host {
 public:
  virtual ~Host() = default;
  // An analytics event was accepted once; names starting with "first_open_ip_"
  // or "first_connect_ip_" are handed to the library. Never blocks.
  virtual void Payable(std::string_view event_name) = 0;
  virtual Campaign CampaignDetails() = 0;
  // The callback run when the attribution campaign changes.
  virtual void SetTouchChanged(std::function<void()> callback) = 0;
  // The set-up flag and remote configuration; never blocks.
  virtual void Apply(bool setup_complete, const store::RemoteConfig& config) = 0;
  // The host's loop, on the caller's thread, until `ctx` ends; the library is
  // started only after `running` is set and set-up is complete. Sets Done on return.
  virtual void Run(const Context& ctx, Event& running) = 0;
  virtual Event& Done() = 0;
};

// The host of a build without attribution: ignores everything and only waits
// for its context to end.
class NullHost final : public Host {
 public:
  void Payable(std::string_view) override {}
  Campaign CampaignDetails() override { return {}; }
  void SetTouchChanged(std::function<void()>) override {}
  void Apply(bool, const store::RemoteConfig&) override {}
  void Run(const Context& ctx, Event& running) override;
  Event& Done() override { return done_; }

 private:
  Event done_;
};

}  // namespace norvale::attribution
