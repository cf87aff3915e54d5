/*
 * Runs a private dbus-daemon as a child process and answers as login1 on it from a thread of its
 * own. Start writes the bus configuration, spawns the daemon, reads its address through a pipe and
 * waits until Serve owns the bus name. The setters change atomics and wake the thread through an
 * eventfd; the thread alone touches the bus connection and sends the signals. The destructor ends
 * the thread before the daemon.
 */
#include "testing/ui/fake_login1.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <systemd/sd-bus.h>

namespace norvale::testing {

namespace {

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

}  // namespace

struct FakeLogin1::State {
  std::atomic<bool> locked{false};
  std::atomic<bool> active{true};
  // These count calls of the setters, not changes of value: setting the same value again is still
  // announced, while several calls within one round of Serve merge into one signal.
  std::atomic<int> changed_locked{0};
  std::atomic<int> changed_active{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
};

namespace {

// Answers with the one session whatever the PID. A negative return makes sd-bus reply with an
// error.
int GetSessionByPid(sd_bus_message* m, void*, sd_bus_error*) {
  std::uint32_t pid = 0;
  if (sd_bus_message_read(m, "u", &pid) < 0) return -EINVAL;
  return sd_bus_reply_method_return(m, "o", kSessionPath);
}

// Serves both properties, reading any name but LockedHint as Active. The value is an int because
// sd-bus takes type "b" as an int through its variable arguments.
int GetBool(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
            sd_bus_error*) {
  auto* s = static_cast<FakeLogin1::State*>(userdata);
  const int v = std::string(property) == "LockedHint" ? s->locked.load() : s->active.load();
  return sd_bus_message_append(reply, "b", v);
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", GetSessionByPid, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The change flag is needed by Serve: sd-bus refuses to announce a property without it. The offset
// 0 hands GetBool the State pointer unchanged.
const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LockedHint", "b", GetBool, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Active", "b", GetBool, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeLogin1::FakeLogin1() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), state_(new State) {}

FakeLogin1::~FakeLogin1() {
  // The thread is joined before the state it reads is deleted and before its bus goes away; the
  // eventfd write cuts its poll short.
  state_->stop = true;
  std::uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
  if (server_.joinable()) server_.join();
  // A PID of 0 means no daemon was started, and kill with 0 would signal the test's own process
  // group. waitpid then reaps the child.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
  delete state_;
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

Error FakeLogin1::Start() {
  char tmpl[] = "/tmp/norvale-login1-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error::Sys(errno, "mkdtemp");
  dir_ = tmpl;
  const std::string config = dir_ + "/bus.conf";
  {
    // The block closes the stream, so the whole file is on disk before the daemon reads it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << dir_ << "/bus</listen><auth>EXTERNAL</auth>"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  int fds[2];
  // Close-on-exec keeps both pipe ends from the daemon except the copy made as its stdout. With
  // the parent's write end closed below, a daemon that exits early gives end of file instead of a
  // read that blocks forever.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::Sys(errno, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // With --nofork the spawned PID stays the daemon's own, so the destructor can signal and reap
  // it.
  std::string a0 = "dbus-daemon", a1 = "--config-file=" + config, a2 = "--nofork", a3 = "--print-address=1";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  const int rc = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  platform::ScopedFd out(fds[0]);
  // posix_spawnp returns the error number itself. The PID is unspecified after a failure, so it is
  // set back to 0 for the destructor.
  if (rc != 0) {
    daemon_ = 0;
    return Error::Sys(rc, "start dbus-daemon");
  }
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  if (line.empty()) return Error::New("dbus-daemon printed no address");
  address_ = line;
  // address_ must be set before this, since Serve reads it without a lock.
  server_ = std::thread([this] { Serve(); });
  while (!state_->ready && !state_->failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return state_->failed ? Error::New("the login1 stand-in could not start") : Error();
}

void FakeLogin1::SetLocked(bool locked) {
  // The value is stored before the counter goes up, so a thread that sees the new count also reads
  // the new value.
  state_->locked = locked;
  ++state_->changed_locked;
  std::uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
}

void FakeLogin1::SetActive(bool active) {
  state_->active = active;
  ++state_->changed_active;
  std::uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
}

void FakeLogin1::Serve() {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  // The first failing step leaves r negative and the rest are skipped.
  if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
  // Makes sd_bus_start say Hello, which a message bus demands before other calls.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                           kManagerVtable, state_);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kSessionPath, kSessionInterface, kSessionVtable, state_);
  // The name is claimed after both objects exist, so a client that sees the name can already call
  // them.
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
  if (r < 0) {
    state_->failed = true;
    sd_bus_flush_close_unref(bus);
    return;
  }
  state_->ready = true;
  int seen_locked = 0;
  int seen_active = 0;
  while (!state_->stop) {
    // Drained before the poll, since messages that sd-bus has already read from the socket would
    // not wake it.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    if (state_->changed_locked != seen_locked) {
      // A setter running between the two reads loses nothing: the signal takes its value from
      // GetBool when it is built.
      seen_locked = state_->changed_locked;
      sd_bus_emit_properties_changed(bus, kSessionPath, kSessionInterface, "LockedHint", nullptr);
    }
    if (state_->changed_active != seen_active) {
      seen_active = state_->changed_active;
      sd_bus_emit_properties_changed(bus, kSessionPath, kSessionInterface, "Active", nullptr);
    }
    sd_bus_flush(bus);
    pollfd p[2] = {{.fd = sd_bus_get_fd(bus), .events = static_cast<short>(sd_bus_get_events(bus)), .revents = 0},
                   {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    ::poll(p, 2, 100);
    // One read resets the eventfd however many writes it took, and being non-blocking it returns
    // at once after a timeout. The counters are compared again next round, so a wake-up swallowed
    // here is not lost.
    std::uint64_t v;
    (void)::read(wake_.get(), &v, sizeof v);
  }
  sd_bus_flush_close_unref(bus);
}

}  // namespace norvale::testing
