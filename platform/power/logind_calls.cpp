// The machine's power calls on this platform. System keep-awake is a logind
// "idle" inhibitor: logind hands back a descriptor and the inhibitor holds for
// as long as that descriptor stays open, so `set` takes one and `clear` closes
// it. Each bus call has a short time limit, so a stuck bus never holds up the
// service run. Away mode has no equivalent: its handles are kept and answered
// and change nothing.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "platform/power/power_calls.h"

namespace norvale::power {
namespace {

constexpr std::uint64_t kBusTimeoutMicros = 2'000'000;

// Opens the system bus, asks logind for an idle inhibitor and returns its
// descriptor (close-on-exec, above the standard streams).
Result<int> TakeIdleInhibitor() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return Error::Sys(-r, "connect to the system bus");
  sd_bus_set_method_call_timeout(bus, kBusTimeoutMicros);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  Result<int> result = Error::New("logind inhibit: no reply");
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "idle", "Norvale", kPowerReason, "block");
  if (r < 0) {
    std::string detail = error.message ? error.message : "";
    result = detail.empty() ? Error::Sys(-r, "logind inhibit")
                            : Error::WithCauses(fmt::format("logind inhibit: {}", detail), {Error::Sys(-r, "logind inhibit")});
  } else {
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    if (r < 0) {
      result = Error::Sys(-r, "logind inhibit: read reply");
    } else {
      int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      result = own < 0 ? Result<int>(Error::Sys(errno, "logind inhibit: keep descriptor")) : Result<int>(own);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return result;
}

// The open requests of one kind: handle to inhibitor descriptor (-1 when not set).
class RequestTable {
 public:
  explicit RequestTable(bool inhibit) : inhibit_(inhibit) {}

  Result<PowerHandle> Create() {
    std::lock_guard lock(mu_);
    PowerHandle h = next_++;
    fds_[h] = -1;
    return h;
  }

  Error Set(PowerHandle h) {
    std::lock_guard lock(mu_);
    auto it = fds_.find(h);
    if (it == fds_.end()) return Error::Sys(EBADF, "power request");
    if (!inhibit_ || it->second >= 0) return {};
    auto fd = TakeIdleInhibitor();
    if (!fd.ok()) return fd.error();
    it->second = *fd;
    return {};
  }

  Error Clear(PowerHandle h) {
    std::lock_guard lock(mu_);
    auto it = fds_.find(h);
    if (it == fds_.end()) return Error::Sys(EBADF, "power request");
    return CloseFd(it->second);
  }

  Error Close(PowerHandle h) {
    std::lock_guard lock(mu_);
    auto it = fds_.find(h);
    if (it == fds_.end()) return Error::Sys(EBADF, "power request");
    NV_RETURN_IF_ERROR(CloseFd(it->second));
    fds_.erase(it);
    return {};
  }

 private:
  static Error CloseFd(int& fd) {
    if (fd < 0) return {};
    const int old = fd;
    fd = -1;  // a failed close still releases the descriptor on Linux
    if (::close(old) != 0 && errno != EINTR) return Error::Sys(errno, "release inhibitor");
    return {};
  }

  const bool inhibit_;
  std::mutex mu_;
  PowerHandle next_ = 1;
  std::map<PowerHandle, int> fds_;
};

PowerCalls CallsOf(RequestTable& table) {
  return PowerCalls{
      .create = [&table] { return table.Create(); },
      .set = [&table](PowerHandle h) { return table.Set(h); },
      .clear = [&table](PowerHandle h) { return table.Clear(h); },
      .close = [&table](PowerHandle h) { return table.Close(h); },
  };
}

}  // namespace

PowerCalls SystemRequiredCalls() {
  static RequestTable* table = new RequestTable(true);  // lives for the process
  return CallsOf(*table);
}

PowerCalls AwayModeCalls() {
  static RequestTable* table = new RequestTable(false);
  return CallsOf(*table);
}

}  // namespace norvale::power
