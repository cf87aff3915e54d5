// The crash output of a service run: "crash.log" in the data directory receives
// the process's fatal-error report, so a non-empty "crash.log" found at the next
// start means the previous run crashed. That finding is kept as "crash.log.1".
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace norvale::logfile {

struct CrashOutputResult {
  bool crashed = false;  // a non-empty "crash.log" was found
  Error err;
};

// Registers a descriptor as the fatal-error destination (platform
// RegisterFatalOutput); replaceable so tests need not install handlers.
using FatalOutputRegistrar = std::function<Error(int fd)>;

// Sets "crash.log" aside when it is non-empty, starts an empty one and registers
// it as the destination of the process's fatal-error report.
CrashOutputResult CrashOutput(const std::string& data_dir);
CrashOutputResult CrashOutput(const std::string& data_dir, const FatalOutputRegistrar& registrar);

}  // namespace norvale::logfile
