// Session notifications from logind: the session of this process on the
// system bus (or a bus a test names), its LockedHint and Active properties.
// A change of LockedHint posts WM_WTSSESSION_CHANGE with 7 (locked) or 8
// (unlocked), a change of Active 1 (connected) or 2 (disconnected). The query
// reads both with a short time-out: LockedHint gives session flags 0 (locked)
// or 1, an inactive session the connection state 4 (disconnected). Without a
// bus or a session the query fails, and the host then treats the user as
// present.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/pipe/scoped_fd.h"
#include "platform/window/session_source.h"

namespace norvale::platform::window {

inline constexpr std::chrono::milliseconds kSessionBusTimeout{500};

class LogindSessionSource final : public SessionSource {
 public:
  // An empty address means the system bus.
  LogindSessionSource(MessagePoster& poster, std::string bus_address = "");
  ~LogindSessionSource() override;

  bool Register(WindowHandle window) override;
  void Unregister(WindowHandle window) override;
  Result<SessionInfo> Query() override;

  // Where the watcher posts; read only by the watcher while it runs.
  struct WatchContext {
    MessagePoster* poster = nullptr;
    WindowHandle window = 0;
  };

 private:
  void Watch(void* bus, WindowHandle window);

  MessagePoster& poster_;
  std::string address_;
  ScopedFd stop_;
  WatchContext watch_;
  std::thread watcher_;
};

}  // namespace norvale::platform::window
