/*
 * A host whose run only waits for its context, then sets its done event.
 */
#include "internal/attribution/host.h"

namespace norvale::attribution {

void NullHost::Run(const Context& ctx, Event&) {
  ctx.Wait();
  done_.Set();
}

}  // namespace norvale::attribution
