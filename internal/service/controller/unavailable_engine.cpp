/*
 * Fails each connection attempt at once with one shared sentinel error, without reading its
 * arguments or reporting any progress.
 */
#include "internal/service/controller/unavailable_engine.h"

namespace norvale::controller {

const Error ErrEngineUnavailable = Error::Sentinel("connection engine is not available in this build");

Error UnavailableEngine::Run(const Context&, const store::Intent&, const store::Settings&, const ProgressFunc&) {
  return ErrEngineUnavailable;
}

}  // namespace norvale::controller
