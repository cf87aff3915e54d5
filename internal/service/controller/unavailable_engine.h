// The engine the service runs with until the real connection engine is built in:
// it offers only `Run`, and every attempt fails at once, so the controller's
// state machine, retries and status can run end to end without touching the
// machine's network.
#pragma once

#include "internal/service/controller/engine.h"

namespace norvale::controller {

// "connection engine is not available in this build".
extern const Error ErrEngineUnavailable;

class UnavailableEngine final : public Engine {
 public:
  Error Run(const Context& ctx, const store::Intent& intent, const store::Settings& settings,
            const ProgressFunc& report) override;
};

}  // namespace norvale::controller
