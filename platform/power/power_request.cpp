/*
 * Keeps at most one open handle per request and tracks separately whether the request is wanted
 * and whether it is active. Acquire creates and then sets; every undo goes through ReleaseHandle,
 * which clears and then closes. A handle that will not close blocks the creation of another.
 */
#include "platform/power/power_request.h"

namespace norvale::power {

Error PowerRequest::Acquire(const Context& ctx) {
  if (closed_ || ctx.Done()) return {};
  // Set before a call can fail, so Resume retries an attempt that failed.
  wanted_ = true;
  if (active_) return {};
  if (handle_ != 0) return Error::New("previous power request handle is still open");
  auto created = calls_.create();
  if (!created.ok()) return Errorf("create power request: {}", created.error());
  handle_ = *created;
  if (ctx.Done()) return ReleaseHandle();
  if (Error err = calls_.set(handle_)) {
    Error set = Errorf("set power request: {}", err);
    return Join(set, ReleaseHandle());
  }
  active_ = true;
  return {};
}

Error PowerRequest::Release() {
  wanted_ = false;
  return ReleaseHandle();
}

Error PowerRequest::Close() {
  closed_ = true;
  return ReleaseHandle();
}

Error PowerRequest::Resume(const Context& ctx) {
  if (closed_ || ctx.Done() || !wanted_) return {};
  // Not Release(), which would drop wanted_ and keep a later Resume from retrying after a failed
  // close.
  Error released = ReleaseHandle();
  if (handle_ != 0) return released;
  return Join(released, Acquire(ctx));
}

Error PowerRequest::ReleaseHandle() {
  if (handle_ == 0) return {};
  Error clear_failure;
  if (active_) {
    if (Error err = calls_.clear(handle_)) {
      clear_failure = Errorf("clear power request: {}", err);
    } else {
      active_ = false;
    }
  }
  if (Error err = calls_.close(handle_)) return Join(clear_failure, Errorf("close power request: {}", err));
  handle_ = 0;
  active_ = false;
  return clear_failure;
}

PowerRequest NewSystemPowerRequest() { return PowerRequest(SystemRequiredCalls()); }
PowerRequest NewAwayModePowerRequest() { return PowerRequest(AwayModeCalls()); }

}  // namespace norvale::power
