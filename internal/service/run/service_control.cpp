/*
 * Both sequences are loops over an interface the caller passes in, with sleeping passed in too,
 * and they keep no state between calls. A start goes through startWanted, then transactionPending,
 * then Start, and repeats both checks before another attempt because the answers can change during
 * a wait. A stop disables the service first, then polls its state until it is stopped or the limit
 * passes.
 */
#include "internal/service/run/service_control.h"

#include <cerrno>
#include <sys/stat.h>

#include <filesystem>

#include "base/log.h"

namespace norvale::service {

const Error ErrServiceNotInstalled = Error::Sentinel("the service is not installed");

namespace {
constexpr Duration kStartDelays[] = {std::chrono::seconds(15), std::chrono::seconds(30), std::chrono::seconds(60)};
// One more than the entries of kStartDelays, since the last attempt returns before a delay is
// looked up; raising it alone would read past the array.
constexpr int kStartAttempts = 4;
constexpr Duration kWaitStep = std::chrono::seconds(1);
constexpr Duration kStopLimit = std::chrono::seconds(90);
constexpr Duration kStopPoll = std::chrono::milliseconds(200);
constexpr serviceState kStopped = 1, kStartPending = 2, kStopPending = 3;
}  // namespace

Error sleepContext(const Context& ctx, Duration d) {
  if (ctx.Sleep(d)) return {};
  return ctx.Err();
}

Result<bool> installerJournalExists(const std::string& program_path) {
  const std::filesystem::path journal =
      std::filesystem::path(program_path).parent_path().parent_path() / "updates" / "install.ini";
  struct stat st {};
  // Only ENOENT means that there is no journal. Another failure, such as a denied folder, is
  // returned, so it cannot pass for "nothing pending".
  if (::stat(journal.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::Sys(errno, "stat " + journal.string());
}

Result<bool> startWanted(serviceControl& service) {
  auto stopped = service.Stopped();
  Error err = stopped.error();
  bool disabled = false;
  // Disabled is asked only of a stopped service. A service found missing by either query gives
  // false, not an error.
  if (!err && *stopped) {
    auto d = service.Disabled();
    err = d.error();
    if (!err) disabled = *d;
  }
  if (err) {
    if (Is(err, ErrServiceNotInstalled)) return false;
    return err;
  }
  return *stopped && !disabled;
}

Result<bool> transactionPending(serviceControl& service) {
  auto pending = service.TransactionPending();
  if (pending.ok() && *pending) Logf("not starting the service: an installation or recovery is pending");
  return pending;
}

Error ensureServiceRunning(const Context& ctx, serviceControl& service, const ContextSleep& sleep) {
  for (int attempt = 0;; ++attempt) {
    auto wanted = startWanted(service);
    if (!wanted.ok()) return wanted.error();
    if (!*wanted) return {};
    auto pending = transactionPending(service);
    if (!pending.ok()) return pending.error();
    if (*pending) return {};
    Error err = service.Start();
    if (!err || Is(err, ErrServiceNotInstalled)) return {};
    if (attempt + 1 >= kStartAttempts) return Errorf("start the service: {} attempts failed: {}", attempt + 1, err);
    // Waits in one-second steps, 15 after the first failure, with a check before each, so a new
    // installation is noticed soon and not after the whole delay.
    for (Duration left = kStartDelays[attempt]; left > Duration::zero(); left -= kWaitStep) {
      auto again = transactionPending(service);
      if (!again.ok()) return again.error();
      if (*again) return {};
      NV_RETURN_IF_ERROR(sleep(ctx, std::min(left, kWaitStep)));
    }
  }
}

Error stopService(serviceStopper& service, const CurrentTime& now, const PlainSleep& sleep) {
  NV_RETURN_IF_ERROR(service.Disable());
  const SteadyTime deadline = now() + kStopLimit;
  bool sent = false;
  while (now() < deadline) {
    auto state = service.State();
    if (!state.ok()) return state.error();
    if (*state == kStopped) return {};
    // Sent once at most, and held back while a start or stop is pending.
    if (!sent && *state != kStartPending && *state != kStopPending) {
      NV_RETURN_IF_ERROR(service.Stop());
      sent = true;
    }
    sleep(kStopPoll);
  }
  return Error::New("service did not stop; installation must not replace files");
}

}  // namespace norvale::service
