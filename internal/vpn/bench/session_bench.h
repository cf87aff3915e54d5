// What the MASQUE benchmark programs share: waiting on a condition, the
// attempt's timing steps as counters, and the bare-session baseline that each
// program measures beside its own path.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "internal/network/adapter.h"
#include "internal/network/dialer.h"
#include "orvik/libtunnel/tunnel.h"
#include "platform/tun/tun_device.h"

namespace norvale::vpn::bench {

// Polls `ready` every `interval` until it holds.
inline void WaitFor(const std::function<bool()>& ready, std::chrono::microseconds interval) {
  while (!ready()) std::this_thread::sleep_for(interval);
}

// Adds the "<step>=<n>ms" values of one timing line to `sums`.
inline void AddStepCounters(const std::string& line, std::map<std::string, double>& sums) {
  static const std::regex step(R"(([A-Za-z]+)=(\d+)ms)");
  for (std::sregex_iterator it(line.begin(), line.end(), step), end; it != end; ++it)
    sums[(*it)[1]] += std::stod((*it)[2]);
}

// The baseline: the session alone, StartDevice on a TUN and a socket made
// outside the timing, until it reports connected; the stop is not timed.
inline void MeasureBareSession(benchmark::State& state, std::string_view document,
                               const network::Adapter& adapter, std::chrono::microseconds poll) {
  namespace lt = orvik::libtunnel;
  for (auto _ : state) {
    state.PauseTiming();
    auto tun = platform::tun::TunDevice::Create({.name = "nvbench%d", .alias = "Norvale Bench", .mtu = 1200});
    auto udp = network::ListenUDP(adapter);
    if (!tun.ok() || !udp.ok()) {
      state.SkipWithError("no TUN or no socket");
      return;
    }
    state.ResumeTiming();
    if (Error err = lt::StartDevice(document, *tun, udp->Release())) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    WaitFor([] { return lt::StateNow() == lt::StateConnected; }, poll);
    state.PauseTiming();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(15));
    (void)lt::StopAndWait(ctx);
    cancel();
    state.ResumeTiming();
  }
}

}  // namespace norvale::vpn::bench
