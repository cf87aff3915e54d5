// The engagement session: opened when the app comes to the foreground, kept
// while it is visible, expired once more than 30 minutes pass in the
// background without activity. Lifetime and per-session engagement are counted
// in milliseconds. Whether the app is visible is not stored: every start
// begins in the background.
#pragma once

#include <cstdint>

#include "measurement-sdk/sdk/internal/store/values.h"

namespace norvale::msdk::session {

// Inactivity in the background after which a session ends.
inline constexpr std::int64_t kTimeoutMs = 1'800'000;
// Visible time below this adds no engagement.
inline constexpr std::int64_t kMinEngagementMs = 1'000;

struct State {
  bool live = false;
  std::int64_t id = 0;  // the session's start in whole seconds since 1970
  std::int64_t no = 0;  // sessions opened so far; the first is 1
  std::int64_t last_activity_ms = 0;
  std::int64_t lte = 0;  // lifetime engagement
  std::int64_t se = 0;   // engagement of the current session
  bool foreground = false;
  std::int64_t fg_since_ms = 0;

  // Ends a live session idle in the background for more than 30 minutes; true when it did.
  bool Expire(std::int64_t t);
  // The app became visible; true when a new session was opened.
  bool Enter(std::int64_t t);
  // The app was hidden; the engagement added (0 below one second or when not visible).
  std::int64_t Leave(std::int64_t t);
  // Activity while visible.
  void Touch(std::int64_t t);

  store::SessionRecord Stored() const;
  // The stored session, in the background.
  static State From(const store::SessionRecord& r);
  bool operator==(const State&) const = default;
};

}  // namespace norvale::msdk::session
