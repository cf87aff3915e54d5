/*
 * Turns session change codes into a single away state and shares it with the screens.
 * InitialSessionFlags gives the starting flags, HandleSessionChange updates them and sends "away"
 * when the combined state flips, and HandleSessionCall answers "isAway" from the same flags.
 */
#include "ui/host/session_channel.h"

namespace norvale::ui {

SessionFlags InitialSessionFlags(const Result<SessionInfo>& query) {
  if (!query.ok() || query->level != 1) return {};
  // Only 0 means locked, so an unknown value such as -1 counts as unlocked.
  return {.locked = query->session_flags == kSessionStateLock, .disconnected = query->connect_state == kStateDisconnected};
}

bool ApplySessionChange(SessionFlags& flags, std::uint32_t code) {
  const bool before = flags.away();
  switch (code) {
    case kConsoleConnect:
    case kRemoteConnect: flags.disconnected = false; break;
    case kConsoleDisconnect:
    case kRemoteDisconnect: flags.disconnected = true; break;
    case kSessionLock: flags.locked = true; break;
    case kSessionUnlock: flags.locked = false; break;
    default: break;  // logon, logoff, remote control and the rest change nothing
  }
  // Compares the combined state, so unlocking a session that is still disconnected returns false.
  return flags.away() != before;
}

SessionChannel::SessionChannel(platform::codec::BinaryMessenger& messenger, SessionFlags initial,
                               std::function<bool()> is_focused)
    : flags_(initial), is_focused_(std::move(is_focused)), channel_(messenger, kSessionChannel) {
  channel_.SetMethodCallHandler(
      [this](const platform::codec::MethodCall& call, std::unique_ptr<platform::codec::MethodResult> result) {
        HandleSessionCall(call, std::move(result));
      });
}

// The handler captured a raw `this`, so it is removed before the members go.
SessionChannel::~SessionChannel() { channel_.SetMethodCallHandler(nullptr); }

void SessionChannel::HandleSessionChange(std::uint32_t code) {
  if (ApplySessionChange(flags_, code)) channel_.InvokeMethod("away", flags_.away());
}

void SessionChannel::HandleSessionCall(const platform::codec::MethodCall& call,
                                       std::unique_ptr<platform::codec::MethodResult> result) {
  if (call.method == "isAway") {
    result->Success(flags_.away());
  } else if (call.method == "isFocused") {
    // An empty is_focused_ answers false; calling it would throw.
    result->Success(is_focused_ && is_focused_());
  } else {
    result->NotImplemented();
  }
}

}  // namespace norvale::ui
