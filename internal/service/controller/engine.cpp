// The engine-facing error value, defined once so that the controller and every
// engine compare the same sentinel.
#include "internal/service/controller/engine.h"

namespace norvale::controller {

const Error ErrTunnelCleanupIncomplete = Error::Sentinel("tunnel cleanup incomplete");

}  // namespace norvale::controller
