// Whether the user is present, for the screens: the channel
// "norvale/windows_session" answers "isAway" (the session is locked or
// disconnected) and "isFocused" (the main window is the foreground window),
// and invokes "away" on the screens whenever the away state changes. Fed by
// the session notifications of the window's own session; main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/codec/method_channel.h"
#include "platform/window/session_source.h"

namespace norvale::ui {

inline constexpr const char* kSessionChannel = "norvale/windows_session";

// Session change codes (WM_WTSSESSION_CHANGE's wparam).
inline constexpr std::uint32_t kConsoleConnect = 1;
inline constexpr std::uint32_t kConsoleDisconnect = 2;
inline constexpr std::uint32_t kRemoteConnect = 3;
inline constexpr std::uint32_t kRemoteDisconnect = 4;
inline constexpr std::uint32_t kSessionLogon = 5;
inline constexpr std::uint32_t kSessionLogoff = 6;
inline constexpr std::uint32_t kSessionLock = 7;
inline constexpr std::uint32_t kSessionUnlock = 8;
inline constexpr std::uint32_t kSessionRemoteControl = 9;

// The session query's record (WTSINFOEX level 1): its session flags (0 is
// WTS_SESSIONSTATE_LOCK) and connection state (4 is disconnected).
inline constexpr std::int32_t kSessionStateLock = 0;
inline constexpr std::uint32_t kStateDisconnected = 4;
using platform::window::SessionInfo;

struct SessionFlags {
  bool locked = false;
  bool disconnected = false;
  bool away() const { return locked || disconnected; }
  bool operator==(const SessionFlags&) const = default;
};

// The initial flags from the session query: both false when it failed or its
// level is not 1.
SessionFlags InitialSessionFlags(const Result<SessionInfo>& query);

// Applies one change code; true when the away state changed.
bool ApplySessionChange(SessionFlags& flags, std::uint32_t code);

class SessionChannel {
 public:
  // `is_focused` tells whether the foreground window is the main window.
  SessionChannel(platform::codec::BinaryMessenger& messenger, SessionFlags initial, std::function<bool()> is_focused);
  ~SessionChannel();
  SessionChannel(const SessionChannel&) = delete;
  SessionChannel& operator=(const SessionChannel&) = delete;

  // For WM_WTSSESSION_CHANGE: invokes "away" when the away state changed.
  void HandleSessionChange(std::uint32_t code);
  const SessionFlags& flags() const { return flags_; }

 private:
  void HandleSessionCall(const platform::codec::MethodCall& call, std::unique_ptr<platform::codec::MethodResult> result);

  SessionFlags flags_;
  std::function<bool()> is_focused_;
  platform::codec::MethodChannel channel_;
};

}  // namespace norvale::ui
