// The refresh task, its check and its single fetch (see refresh.h).
#include "internal/service/remoteconfig/refresh.h"

#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "internal/service/remoteconfig/config_host.h"
#include "internal/service/remoteconfig/fetch_config.h"

namespace norvale::remoteconfig {
namespace {

// How long after a success the next fetch is announced: the check period
// times the checks it takes (see kRefreshDueAfter).
constexpr Duration kNextDueAnnounced = std::chrono::hours(6);

// Waits until the ticker's next tick at `next` on `clock`; false when `ctx`
// ended first.
bool WaitForTick(const Context& ctx, Clock& clock, SteadyTime next) {
  const Duration left = next - clock.Steady();
  if (left <= Duration::zero()) return !ctx.Done();
  auto tick = std::make_shared<Signal>();
  std::unique_ptr<Timer> timer = clock.AfterFunc(left, [tick] { tick->Raise(); });
  const bool ticked = WaitAny(ctx, {tick.get()}) == 0;
  timer->Stop();
  return ticked;
}

}  // namespace

Error FetchOnce(const Context& ctx, ConfigTarget& controller, const FetchConfigFunc& fetch) {
  auto [limited, cancel] = WithTimeout(ctx, kFetchOnceLimit);
  ScopedCancel release(cancel);
  auto fetched = fetch(limited, controller.AppBypass());
  if (!fetched.ok()) return fetched.error();
  if (Error err = controller.Config(*fetched)) return Errorf("save configuration: {}", err);
  return {};
}

void ConfigRefresh::Check(const Context& ctx) {
  const WallTime now = now_();
  if (ok_ && now >= last_ && now - last_ < kRefreshDueAfter) return;
  Error err = fetch_once_(ctx);
  if (ctx.Done()) return;
  ok_ = !err;
  if (err) {
    Logf("config refresh failed; retry in {}: {}", FormatDuration(kRefreshCheckEvery), err);
    return;
  }
  last_ = now;
  Logf("config refresh ok; next due in {}", FormatDuration(kNextDueAnnounced));
}

void RefreshConfig(const Context& ctx, ConfigTarget& controller, FetchConfigFunc fetch) {
  if (!fetch) {
    if (BuildConfigHost().empty()) {
      Logf("config refresh: this build has no configuration host");
      ctx.Wait();
      return;
    }
    fetch = [](const Context& c, bool bound) { return FetchConfig(c, bound); };
  }
  Clock& clock = ctx.clock();
  ConfigRefresh refresh([&clock] { return clock.Now(); },
                        [&controller, &fetch](const Context& c) { return FetchOnce(c, controller, fetch); });

  // Ticks fall every 15 minutes from the start; a tick that passes during a
  // check is taken at once afterwards, further ones are dropped.
  SteadyTime next = clock.Steady() + kRefreshCheckEvery;
  refresh.Check(ctx);
  while (WaitForTick(ctx, clock, next)) {
    const SteadyTime now = clock.Steady();
    while (next <= now) next += kRefreshCheckEvery;
    refresh.Check(ctx);
  }
}

}  // namespace norvale::remoteconfig
