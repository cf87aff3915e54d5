// Connect timing (see connect_timing.h).
#include "internal/vpn/connect_timing.h"

#include <chrono>

#include <fmt/format.h>

#include "base/format.h"

namespace norvale::vpn {

namespace {
long long WholeMilliseconds(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
}  // namespace

// start_ is declared before last_, so both hold the same clock reading and the first mark measures
// from the start.
ConnectTiming::ConnectTiming(std::string protocol, Clock& clock)
    : protocol_(std::move(protocol)), clock_(&clock), start_(clock.Steady()), last_(start_) {}

// Each step is cut down to whole milliseconds on its own, so the steps can add up to less than the
// total: two steps of 1.6 ms print 1ms and 1ms, while their 3.2 ms total prints 3ms.
void ConnectTiming::mark(std::string_view step) {
  const SteadyTime now = clock_->Steady();
  steps_.push_back(fmt::format("{}={}ms", step, WholeMilliseconds(now - last_)));
  last_ = now;
}

std::string ConnectTiming::line(std::string_view result) const {
  std::string joined;
  for (const auto& s : steps_) {
    joined += s;
    joined += ' ';
  }
  joined += fmt::format("total={}ms", WholeMilliseconds(clock_->Steady() - start_));
  return fmt::format("connect timing protocol={} result={} {}", protocol_, result, joined);
}

std::string ConnectTiming::failed(const Error& err) const {
  return fmt::format("{} error={}", line("failed"), Quote(err.text()));
}

}  // namespace norvale::vpn
