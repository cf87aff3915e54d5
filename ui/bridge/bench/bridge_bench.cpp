// Round trips through the service bridge (a call from the screens until its
// answer is delivered on the main loop, over the real pipe client to a local
// pipe server) for 1 and 32 requests in flight, beside the baseline of a bare
// Unix-socket exchange with one connection per request against the same
// server; and the main thread's time in HandleRequest and DeliverResponses.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "testing/ui/fake_screens.h"
#include "testing/ui/posted_messages.h"
#include "testing/ui/service_pipe_fixture.h"
#include "ui/bridge/fake_service_control.h"
#include "ui/bridge/service_pipe_client.h"
#include "ui/bridge/windows_service_bridge.h"

namespace {

using namespace norvale;
using Clock = std::chrono::steady_clock;

// Two benchmarks send the same status request to a pipe fixture, each under a temporary root of
// its own. The bare one opens, uses and closes a socket in every iteration. The bridge one issues
// its calls through the fake screens, then drains posted messages and runs the bridge's delivery
// step until every call has its answer. Both collect one microsecond sample per request and reduce
// them to percentiles once the timed loop is over.
const std::string kRequest = "{\"version\":1,\"id\":\"b\",\"method\":\"status\",\"params\":{}}";

class Root {
 public:
  // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  Root() {
    char tmpl[] = "/tmp/norvale-uibench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
  }
  ~Root() { std::filesystem::remove_all(path); }
  std::string path;
};

// Sorts the caller's samples in place and picks by index: 200 samples give index 100 for p50 and
// 198 for p99, a single sample serves for both. With no samples the counters are left unset.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_BareSocketExchange(benchmark::State& state) {
  Root root;
  testing::ServicePipeFixture pipe(root.path);
  if (pipe.Listen()) {
    state.SkipWithError("listen");
    return;
  }
  sockaddr_un addr{.sun_family = AF_UNIX};
  const std::string path = root.path + "/pipe/Norvale.Service.v1";
  // snprintf cuts an overlong path to fit sun_path and still ends it with a null byte.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const std::string line = kRequest + "\n";
  std::vector<double> us;
  for (auto _ : state) {
    // The clock starts before the socket exists and is read again after close, so connection
    // set-up and teardown are part of the sample.
    const auto t0 = Clock::now();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[64];
    std::string reply;
    // A reply may come in several pieces, so reading goes on until a newline. End of stream or an
    // error also ends the loop, which would otherwise spin.
    while (reply.find('\n') == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_BareSocketExchange)->UseRealTime();

// state.range(0) requests in flight per iteration.
void BM_BridgeRoundTrip(benchmark::State& state) {
  Root root;
  testing::ServicePipeFixture pipe(root.path);
  if (pipe.Listen()) {
    state.SkipWithError("listen");
    return;
  }
  auto services = std::make_shared<ui::testing::FakeServiceControl>();
  services->Set(ui::kServiceRunning, ::getpid());
  ui::ServicePipeSettings settings;
  settings.root = root.path;
  settings.services = services;

  testing::FakeScreens screens;
  testing::PostedMessages posted;
  const auto window = posted.OpenWindow();
  // Declared after the screens, window and message queue it is given, so it is destroyed before
  // them.
  ui::WindowsServiceBridge bridge(
      screens, window,
      {.poster = &posted, .call = [settings](const std::string& text) { return ui::CallServicePipe(text, settings); }});

  const int n = static_cast<int>(state.range(0));
  std::vector<double> round_trip_us;
  double handle_ns = 0;
  double deliver_ns = 0;
  std::int64_t handled = 0;
  std::int64_t delivered = 0;
  for (auto _ : state) {
    std::vector<std::pair<int, Clock::time_point>> calls;
    for (int i = 0; i < n; ++i) {
      // This one reading starts both the handling time and the call's round trip.
      const auto t0 = Clock::now();
      const int call = screens.Call(ui::kServiceChannel, "request", kRequest);
      handle_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      ++handled;
      calls.emplace_back(call, t0);
    }
    std::size_t answered = 0;
    std::vector<bool> seen(calls.size(), false);
    while (answered < calls.size()) {
      for (const auto& m : posted.WaitAndDrain(std::chrono::seconds(5))) {
        if (m.message != ui::kServiceResponseMessage) continue;
        // The growth of the answer list tells how many replies one delivery brought: 3 before and
        // 7 after add 4 to the divisor.
        const auto before = screens.AnswerOrder().size();
        const auto t0 = Clock::now();
        bridge.DeliverResponses();
        const auto t1 = Clock::now();
        const auto after = screens.AnswerOrder().size();
        deliver_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        delivered += static_cast<std::int64_t>(after - before);
        // An answer stays readable after its delivery, so the seen flag keeps a call from being
        // counted twice. Calls answered by the same delivery share its end time.
        for (std::size_t i = 0; i < calls.size(); ++i) {
          if (!seen[i] && screens.AnswerOf(calls[i].first)) {
            seen[i] = true;
            ++answered;
            round_trip_us.push_back(std::chrono::duration<double, std::micro>(t1 - calls[i].second).count());
          }
        }
      }
    }
  }
  Percentiles(state, round_trip_us);
  state.counters["handle_request_ns"] = handled ? handle_ns / static_cast<double>(handled) : 0;
  state.counters["deliver_per_reply_ns"] = delivered ? deliver_ns / static_cast<double>(delivered) : 0;
}
// Wall time is used because the main thread spends part of each iteration waiting for messages,
// which CPU time would leave out.
BENCHMARK(BM_BridgeRoundTrip)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
