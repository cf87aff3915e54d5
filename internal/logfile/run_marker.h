// The run marker: "running" in the data directory holds the boot identity of the
// service run that is active and is removed at a clean stop, so a marker found at
// the next start says the previous run ended some other way (killed, crashed, or
// the machine went down).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvale::logfile {

// Atomic write of one file of the data directory, by name (the store's Write).
using DataFileWriter = std::function<Error(std::string_view name, std::string_view data)>;

struct MarkRunningResult {
  std::string previous;  // what the marker held; empty when it did not exist
  bool existed = false;
  Error err;  // the write's failure; `previous` and `existed` hold even then
};

// Reads the previous marker, then writes `boot_id` as the new one through `write`.
MarkRunningResult MarkRunning(const std::string& data_dir, std::string_view boot_id, const DataFileWriter& write);

// Removes the marker and flushes the data directory; an absent marker is
// success, and a flush that fails after the removal is logged.
Error ClearRunning(const std::string& data_dir);

}  // namespace norvale::logfile
