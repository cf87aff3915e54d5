// The latency probe (see probe.h).
#include "internal/network/http/probe.h"

#include "internal/network/http/limits.h"

namespace norvale::network {

Result<std::int64_t> Probe(const Context& ctx, std::string_view address, bool bound, const Transports& via) {
  auto dial = via.probe_dialer(ctx, bound);
  if (!dial.ok()) return dial.error();

  std::int64_t millis = 0;
  bool measured = false;
  {
    auto [window, cancel] = WithTimeout(ctx, kProbeWindow);
    ScopedCancel end_window(cancel);
    Clock& clock = ctx.clock();
    SteadyTime start = clock.Steady();
    auto conn = (*dial)(window, "tcp4", address);
    Duration elapsed = clock.Steady() - start;
    if (conn.ok()) {
      conn->Reset();  // only the handshake is measured
      millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      measured = millis >= 1 && millis <= kProbeMaxMillis;  // else "probe latency is outside the usable range"
    }
  }
  if (Error err = ctx.Err()) return err;
  return measured ? millis : 0;
}

}  // namespace norvale::network
