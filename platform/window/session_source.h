// The terminal-services session notifications of one window: register,
// unregister, and the query of the current session (WTSSessionInfoEx). Changes
// arrive as WM_WTSSESSION_CHANGE posted to the registered window.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "platform/window/message_poster.h"

namespace norvale::platform::window {

// The query's record (WTSINFOEX level 1): the session flags (0 is
// WTS_SESSIONSTATE_LOCK) and the connection state (4 is disconnected).
struct SessionInfo {
  std::uint32_t level = 1;
  std::int32_t session_flags = 1;
  std::uint32_t connect_state = 0;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual bool Register(WindowHandle window) = 0;
  virtual void Unregister(WindowHandle window) = 0;
  virtual Result<SessionInfo> Query() = 0;
};

}  // namespace norvale::platform::window
