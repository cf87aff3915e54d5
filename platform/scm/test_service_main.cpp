// A minimal service for the supervisor's tests: reports running, stops on a
// stop control; started without the control channel it says so and fails.
#include <csignal>
#include <cstdio>

#include "base/context.h"
#include "platform/scm/codes.h"
#include "platform/scm/dispatcher.h"

namespace {

using namespace norvale::platform::scm;

class TestService final : public ServiceHandler {
 public:
  ExitStatus Execute(const std::vector<std::string>&, ChangeRequests& requests, StatusSink& status) override {
    status.Report({.state = kStateStartPending});
    status.Report({.state = kStateRunning, .controls_accepted = kAcceptStop | kAcceptShutdown});
    auto ctx = norvale::Context::Background();
    for (;;) {
      if (norvale::WaitAny(ctx, {&requests}) < 0) return {};
      ChangeRequest r;
      while (requests.Pop(r)) {
        if (r.control == kControlStop || r.control == kControlShutdown) {
          status.Report({.state = kStateStopPending, .wait_hint_ms = 1000});
          return {};
        }
      }
    }
  }
};

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  TestService service;
  if (auto err = RunServiceDispatcher("TestService", service)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
