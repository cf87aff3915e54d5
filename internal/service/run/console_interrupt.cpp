/*
 * Turns three termination signals into the cancellation of one context. The constructor blocks
 * them, then starts a thread that polls a signalfd and cancels the context once a full record
 * arrives. The destructor sets the stop flag, joins that thread and cancels the context itself.
 */
#include "internal/service/run/console_interrupt.h"

#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace norvale::service {

namespace {
std::pair<Context, CancelFunc> NewContext() { return WithCancel(Context::Background()); }
}  // namespace

ConsoleInterrupt::ConsoleInterrupt() : ctx_(Context::Background()) {
  auto [ctx, cancel] = NewContext();
  ctx_ = ctx;
  cancel_ = cancel;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  // Blocked before the thread starts, so the watcher inherits the mask and the signals wait for
  // the descriptor instead of taking their default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  watcher_ = std::thread([this, fd] {
    while (!stop_.load()) {
      // The 100 ms limit bounds how long the destructor's join waits for the stop flag to be
      // noticed.
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (fd >= 0 && ::poll(&p, 1, 100) > 0) {
        signalfd_siginfo info;
        if (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) cancel_();
      } else if (fd < 0) {
        ::poll(nullptr, 0, 100);
      }
    }
    if (fd >= 0) ::close(fd);
  });
}

ConsoleInterrupt::~ConsoleInterrupt() {
  stop_.store(true);
  watcher_.join();
  cancel_();
}

}  // namespace norvale::service
