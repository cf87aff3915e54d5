/*
 * Writes one last line about a fatal signal or an uncaught exception to a registered descriptor,
 * then lets the process die. RegisterFatalOutput duplicates the caller's descriptor, installs the
 * handlers once, and only then publishes the copy in g_fd, which both handlers load. Line builds
 * the text in a fixed stack buffer, so the signal path allocates nothing. OnTerminate ends in
 * abort, whose SIGABRT passes through OnFatalSignal and adds a second line.
 */
#include "platform/crash/fatal_output.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <typeinfo>
#include <unistd.h>

namespace norvale::platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Holds -1 until a registration succeeds; the handlers then skip the report but still end the
// process.
std::atomic<int> g_fd{-1};
std::once_flag g_installed;
Error g_install_error;  // written once, under g_installed

// A fixed-size line built without allocation, for use inside signal handlers.
class Line {
 public:
  Line& Text(const char* s) {
    while (*s != '\0' && len_ < sizeof buf_) buf_[len_++] = *s++;
    return *this;
  }
  Line& Dec(std::uint64_t v) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits. They are produced
    // lowest first and copied out backwards: 305 is stored as 5, 0, 3 and emitted as "305".
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && len_ < sizeof buf_) buf_[len_++] = digits[--n];
    return *this;
  }
  Line& Hex(std::uintptr_t v) {
    Text("0x");
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    while (n > 0 && len_ < sizeof buf_) buf_[len_++] = digits[--n];
    return *this;
  }
  void WriteTo(int fd) const {
    std::size_t done = 0;
    while (done < len_) {
      // A write may take only part of the line, so the loop resumes at done. An interrupted call
      // is retried; any other failure gives up, since a dying process has nowhere to report it.
      ssize_t n = ::write(fd, buf_ + done, len_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  char buf_[512];
  std::size_t len_ = 0;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
  }
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const int fd = g_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    Line line;
    line.Text("fatal error: ").Text(SignalName(sig)).Text(" (signal ").Dec(static_cast<std::uint64_t>(sig)).Text(")");
    if (info != nullptr) {
      // Going through unsigned keeps a negative si_code to 32 bits: -1 prints as 4294967295.
      line.Text(" code ").Dec(static_cast<std::uint64_t>(static_cast<unsigned>(info->si_code)));
      // si_addr carries a fault address only for these signals; for others, such as SIGABRT, the
      // same storage can mean something else.
      if (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE) {
        line.Text(" addr ").Hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
      }
    }
    line.Text(" pid ").Dec(static_cast<std::uint64_t>(::getpid()));
    line.Text(" thread ").Dec(static_cast<std::uint64_t>(::syscall(SYS_gettid))).Text("\n");
    line.WriteTo(fd);
    ::fsync(fd);
  }
  errno = saved_errno;
  // The handler was installed with SA_RESETHAND: the signal's default action now
  // ends the process, with the status a supervisor expects.
  ::raise(sig);
}

// Reports the exception's type only: its message may quote outside input.
void OnTerminate() {
  const int fd = g_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    Line line;
    line.Text("fatal error: terminate called");
    // Null when terminate was called with no exception in flight; the line then ends after the
    // fixed text.
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      line.Text(" after an uncaught exception of type ").Text(type->name());
    }
    line.Text("\n");
    line.WriteTo(fd);
  }
  std::abort();
}

Error Install() {
  // An alternate stack lets the handler run after a stack overflow of the thread
  // that registered (the service's main thread).
  const std::size_t size = 64 * 1024;
  // The mapping must outlive this function, because the kernel keeps using it as the thread's
  // signal stack.
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return Error::Sys(errno, "allocate fatal-error stack");
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  if (::sigaltstack(&ss, nullptr) != 0) return Error::Sys(errno, "set fatal-error stack");

  struct sigaction sa{};
  sa.sa_sigaction = OnFatalSignal;
  // Without SA_NODEFER the signal stays blocked while its handler runs, so the one raised there is
  // delivered, with the default action, once the handler returns.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) return Error::Sys(errno, "install fatal-error handler");
  }
  std::set_terminate(OnTerminate);
  return {};
}

}  // namespace

Error RegisterFatalOutput(int fd) {
  // A minimum of 3 keeps the copy off the standard descriptors even if one of those is closed.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return Error::Sys(errno, "register fatal-error output");
  // Install runs once, so its failure is kept and returned to later callers as well.
  std::call_once(g_installed, [] { g_install_error = Install(); });
  if (g_install_error) {
    ::close(own);
    return g_install_error;
  }
  // Swapped before the old descriptor is closed, so a handler that loads g_fd from here on gets
  // the new one.
  int old = g_fd.exchange(own, std::memory_order_acq_rel);
  if (old >= 0) ::close(old);
  return {};
}

}  // namespace norvale::platform
