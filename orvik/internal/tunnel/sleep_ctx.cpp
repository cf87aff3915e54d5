// sleepCtx on the context's clock.
#include "orvik/internal/tunnel/sleep_ctx.h"

namespace norvale::orvik::tunnel {

Error sleepCtx(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return ctx.Err();
  if (!ctx.Sleep(d)) return ctx.Err();
  return {};
}

}  // namespace norvale::orvik::tunnel
