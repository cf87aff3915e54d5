/*
 * Talks to logind over sd-bus in two independent ways. A query opens its own connection, finds the
 * session object of this process, reads two properties and closes the connection again. A
 * registration opens another connection, adds a signal match and hands the connection to a watcher
 * thread, which turns property changes into posted window messages. The eventfd stop_ is how
 * Unregister reaches that thread while it sleeps in poll.
 */
#include "platform/window/logind_session_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "platform/window/window_system.h"

namespace norvale::platform::window {
namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

// The wparam values of the posted session-change message.
constexpr std::uintptr_t kConsoleConnect = 1;
constexpr std::uintptr_t kConsoleDisconnect = 2;
constexpr std::uintptr_t kSessionLock = 7;
constexpr std::uintptr_t kSessionUnlock = 8;

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

// Gives a started connection or an error. A named address needs the longer route through
// sd_bus_new, where each step runs only if the one before succeeded.
Result<Bus> OpenBus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r;
  if (address.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    // Marks the peer as a message bus rather than a direct connection, so that sd-bus performs the
    // bus's Hello handshake on start.
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  // Takes ownership before the check, so a connection that failed halfway is released on the error
  // return too.
  Bus bus(raw);
  if (r < 0) return Error::Sys(-r, "open the session bus");
  // sd-bus counts in microseconds: 500 ms becomes 500000. The limit holds for each call, not for a
  // whole query.
  sd_bus_set_method_call_timeout(bus.get(), std::chrono::microseconds(kSessionBusTimeout).count());
  return bus;
}

Result<std::string> SessionPath(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kLogin1, kManagerPath, kManager, "GetSessionByPID", &error, &reply, "u",
                             static_cast<std::uint32_t>(::getpid()));
  sd_bus_error_free(&error);
  if (r < 0) return Error::Sys(-r, "find the login session");
  const char* path = nullptr;
  r = sd_bus_message_read(reply, "o", &path);
  // The path points into the reply, so it is copied before the reply is released.
  std::string out = r >= 0 && path != nullptr ? path : "";
  sd_bus_message_unref(reply);
  if (out.empty()) return Error::New("find the login session: bad answer");
  return out;
}

Result<bool> ReadBool(sd_bus* bus, const std::string& path, const char* property) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // sd-bus stores a D-Bus boolean in an int; a C++ bool here would be too small for the write.
  int value = 0;
  const int r = sd_bus_get_property_trivial(bus, kLogin1, path.c_str(), kSession, property, &error, 'b', &value);
  sd_bus_error_free(&error);
  if (r < 0) return Error::Sys(-r, std::string("read ") + property);
  return value != 0;
}

// PropertiesChanged (s interface, a{sv} changed, as invalidated).
int OnPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // This is the address of the source's watch_, given to the match in Register. The callback runs
  // inside sd_bus_process, hence on the watcher thread.
  auto* ctx = static_cast<LogindSessionSource::WatchContext*>(userdata);
  const char* interface = nullptr;
  // A signal that does not parse is dropped from that point on; changes already posted from it
  // stay posted.
  if (sd_bus_message_read(m, "s", &interface) < 0) return 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return 0;
    const std::string n = name != nullptr ? name : "";
    // Other properties, and these two when their value is not a boolean, fall through to the skip.
    // Each value must be consumed one way or the other, because a container can be left only at
    // its end.
    if ((n == "LockedHint" || n == "Active") && sd_bus_message_enter_container(m, 'v', "b") > 0) {
      int value = 0;
      if (sd_bus_message_read(m, "b", &value) < 0) return 0;
      sd_bus_message_exit_container(m);
      // LockedHint true gives 7 and false 8; Active true gives 1 and false 2. A signal that
      // carries both properties posts two messages, in the order of the signal.
      const std::uintptr_t code = n == "LockedHint" ? (value ? kSessionLock : kSessionUnlock)
                                                    : (value ? kConsoleConnect : kConsoleDisconnect);
      ctx->poster->PostMessage(ctx->window, kWmWtsSessionChange, code, 0);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return 0;
    }
    sd_bus_message_exit_container(m);
  }
  return 0;
}

}  // namespace

LogindSessionSource::LogindSessionSource(MessagePoster& poster, std::string bus_address)
    : poster_(poster), address_(std::move(bus_address)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Unregister ignores its argument, so 0 does here. The watcher must be joined before the members
// it uses go away.
LogindSessionSource::~LogindSessionSource() { Unregister(0); }

bool LogindSessionSource::Register(WindowHandle window) {
  // One watch at a time: a thread stays joinable until Unregister joins it, even if it has already
  // ended by itself.
  if (watcher_.joinable()) return false;
  auto bus = OpenBus(address_);
  if (!bus.ok()) return false;
  auto path = SessionPath(bus->get());
  if (!path.ok()) return false;
  // Filled in before the match and the thread exist, since both use it without a lock.
  watch_ = WatchContext{.poster = &poster_, .window = window};
  // A floating match: it goes with the bus, which the watcher closes.
  if (sd_bus_match_signal(bus->get(), nullptr, nullptr, path->c_str(), "org.freedesktop.DBus.Properties",
                          "PropertiesChanged", OnPropertiesChanged, &watch_) < 0) {
    return false;
  }
  // From here on the connection belongs to the watcher alone. The match was added beforehand, so
  // two threads never use the bus at once.
  watcher_ = std::thread([this, b = bus->release(), window] { Watch(b, window); });
  return true;
}

void LogindSessionSource::Watch(void* raw, WindowHandle) {
  Bus bus(static_cast<sd_bus*>(raw));
  for (;;) {
    int r;
    // Each call handles at most one step. Messages may already sit in sd-bus's own queue, where
    // poll cannot see them, so the queue is emptied before waiting.
    while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
    }
    if (r < 0) return;
    pollfd p[2] = {{.fd = sd_bus_get_fd(bus.get()), .events = static_cast<short>(sd_bus_get_events(bus.get())), .revents = 0},
                   {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    std::uint64_t timeout_us = 0;
    int timeout_ms = -1;
    // sd-bus reports an absolute deadline. Instead of converting it, the loop wakes every 100 ms
    // while one is pending and otherwise waits without limit.
    if (sd_bus_get_timeout(bus.get(), &timeout_us) > 0 && timeout_us != UINT64_MAX) timeout_ms = 100;
    if (::poll(p, 2, timeout_ms) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
  }
}

void LogindSessionSource::Unregister(WindowHandle) {
  if (!watcher_.joinable()) return;
  // Makes stop_ readable, which ends the watcher's poll.
  std::uint64_t one = 1;
  (void)::write(stop_.get(), &one, sizeof one);
  watcher_.join();
  // Resets the counter to zero, or the next Register would start a watcher that stops at once. It
  // has to follow the join, so that the watcher cannot miss the signal.
  std::uint64_t v;
  (void)::read(stop_.get(), &v, sizeof v);
}

Result<SessionInfo> LogindSessionSource::Query() {
  auto bus = OpenBus(address_);
  if (!bus.ok()) return bus.error();
  auto path = SessionPath(bus->get());
  if (!path.ok()) return path.error();
  auto locked = ReadBool(bus->get(), *path, "LockedHint");
  if (!locked.ok()) return locked.error();
  auto active = ReadBool(bus->get(), *path, "Active");
  if (!active.ok()) return active.error();
  // An unlocked, active session gives flags 1 and state 0; a locked, inactive one gives flags 0
  // and state 4.
  return SessionInfo{.level = 1, .session_flags = *locked ? 0 : 1, .connect_state = *active ? 0u : 4u};
}

}  // namespace norvale::platform::window
