// The process's fatal-error report: where a process that dies of a failure it
// cannot recover from (a fatal signal, std::terminate) writes what killed it. The
// service points it at "crash.log" so that the next start can tell that the
// previous run crashed.
#pragma once

#include "base/error.h"

namespace norvale::platform {

// Makes `fd` (duplicated; the caller keeps and closes its own) the destination of
// the fatal-error report. The first call installs the handlers for SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP and SIGSYS and for std::terminate; it
// belongs before the process starts other threads. A later call moves the report
// to the new descriptor. The handlers write only to the registered descriptor,
// with async-signal-safe calls, then let the process die of the signal.
Error RegisterFatalOutput(int fd);

}  // namespace norvale::platform
