// The engagement session (see session.h).
#include "measurement-sdk/sdk/internal/session/session.h"

#include "base/saturating.h"

namespace norvale::msdk::session {

// Measures engagement from millisecond times that the caller supplies. Enter ends an overdue
// session before it resumes or opens one, and Leave turns the time since that Enter into
// engagement, so time counts only when the two alternate. Expire compares with a strict >, so a
// gap of exactly kTimeoutMs keeps the session.
bool State::Expire(std::int64_t t) {
  if (!foreground && live && SatSub(t, last_activity_ms) > kTimeoutMs) {
    live = false;
    se = 0;
    return true;
  }
  return false;
}

bool State::Enter(std::int64_t t) {
  // Has to run before foreground is set, because Expire leaves a visible session alone.
  Expire(t);
  if (foreground) return false;
  foreground = true;
  fg_since_ms = t;
  bool opened = false;
  if (!live) {
    live = true;
    id = t / 1000;
    se = 0;
    no = SatAdd(no, 1);
    opened = true;
  }
  last_activity_ms = t;
  return opened;
}

std::int64_t State::Leave(std::int64_t t) {
  if (!foreground) return 0;
  foreground = false;
  last_activity_ms = t;
  std::int64_t d = SatSub(t, fg_since_ms);
  // By now last_activity_ms has moved, so even a visit too short to count postpones the timeout.
  if (d < kMinEngagementMs) return 0;
  lte = SatAdd(lte, d);
  se = SatAdd(se, d);
  return d;
}

void State::Touch(std::int64_t t) {
  if (foreground) last_activity_ms = t;
}

store::SessionRecord State::Stored() const {
  return {.live = live, .id = id, .no = no, .last_activity_ms = last_activity_ms, .lte = lte, .se = se};
}

State State::From(const store::SessionRecord& r) {
  return {.live = r.live, .id = r.id, .no = r.no, .last_activity_ms = r.last_activity_ms, .lte = r.lte, .se = r.se};
}

}  // namespace norvale::msdk::session
