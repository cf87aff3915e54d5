// The service run's use of its log writer: directing the process-wide logger to
// it, and closing it at the end of the run without letting a stuck disk hold up
// the service's stop.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "internal/logfile/writer.h"

namespace norvale::logfile {

// How long the run's log close may take before it is abandoned.
inline constexpr Duration kLogCloseLimit = std::chrono::seconds(1);

// Directs the process-wide logger to `writer`, with the UTC date-and-time prefix.
void UseRunLog(std::shared_ptr<Writer> writer);

// Ends the run's log: logs `final_error`'s text as a line of its own when it is
// set, then, on a task of its own, directs the logger back to standard error and
// closes the writer (writing the pending summary). Waits for that at most
// `limit` on `clock`; true when the close finished in time. An abandoned close
// keeps running and keeps the writer alive until it ends.
bool CloseRunLog(std::shared_ptr<Writer> writer, const Error& final_error, Clock& clock,
                 Duration limit = kLogCloseLimit);

}  // namespace norvale::logfile
