// Session notifications for host tests: registration and the query are
// logged in the shared call log; the query answers as scripted.
#pragma once

#include <fmt/format.h>

#include "platform/window/session_source.h"
#include "testing/ui/fake_window_system.h"

namespace norvale::testing {

class FakeSessionSource final : public platform::window::SessionSource {
 public:
  explicit FakeSessionSource(CallLog& log) : log_(log) {}
  bool Register(platform::window::WindowHandle window) override {
    log_.Add(fmt::format("WTSRegisterSessionNotification {:#x}", window));
    return true;
  }
  void Unregister(platform::window::WindowHandle window) override {
    log_.Add(fmt::format("WTSUnRegisterSessionNotification {:#x}", window));
  }
  Result<platform::window::SessionInfo> Query() override {
    log_.Add("WTSQuerySessionInformation");
    return answer;
  }
  Result<platform::window::SessionInfo> answer = Error::New("no session bus");

 private:
  CallLog& log_;
};

}  // namespace norvale::testing
