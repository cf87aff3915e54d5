// The hub of a build without an analytics app identifier: it hears every event
// and drops it, and answers the pipe's "analytics" method with
// "analytics is not configured in this build".
#pragma once

#include "internal/analytics/component.h"

namespace norvale::analytics {

class NullHub final : public Component {
 public:
  void AutoAttempt(std::string_view, const store::Intent&) override {}
  void Connected(const controller::Session&) override {}
  void Ended(const controller::Session&, std::string_view, Duration) override {}
  Result<json::Value> Handle(const Context& ctx, std::string_view params) override;
  void UncleanExit(std::string_view) override {}
  void SetOnline(bool) override {}
  void TouchChanged() override {}
  void Suspend() override {}
  Error Close(const Context&) override { return {}; }
  Error ReportUninstall(const Context& ctx) override;
};

}  // namespace norvale::analytics
