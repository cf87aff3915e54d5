// The hub's error values, shared by the null hub, the real hub and the pipe.
#include "internal/analytics/component.h"

namespace norvale::analytics {

const Error ErrNotConfigured = Error::Sentinel("analytics is not configured in this build");
const Error ErrStopping = Error::Sentinel("analytics is stopping");
const Error ErrNoClient = Error::Sentinel("no SDK client");

Error BusyError() { return MarkBusy(Error::New("analytics work queue is full; retry later")); }

}  // namespace norvale::analytics
