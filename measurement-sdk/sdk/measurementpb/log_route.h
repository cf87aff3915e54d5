// The protocol-buffer library writes its own diagnostics (for example
// "contains invalid UTF-8" when an event carries such bytes, which the event
// rules let through) to standard error. The service has one log; this sends
// those lines there instead.
#pragma once

namespace norvale::msdk::measurementpb {

// Routes the library's log lines into the process logger. Idempotent and
// cheap after the first call.
void RouteLibraryLog();

}  // namespace norvale::msdk::measurementpb
