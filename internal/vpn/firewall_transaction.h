// One filtering-engine transaction around a body: open a session, begin, make
// sure the sublayer exists, delete all 32 keyed filters, run the body, commit.
// Any failure aborts, so the set in force before stays in force; the session
// is closed on every way out.
#pragma once

#include <functional>

#include "base/error.h"
#include "platform/wfp/engine.h"

namespace norvale::vpn {

using FirewallBody = std::function<Error(platform::wfp::WfpEngineHandle)>;

Error firewallTransaction(const FirewallBody& body);

// Opens a session as every transaction does: local machine, Windows
// authentication, no session record, so what it adds outlives it.
Error openFilterEngine(platform::wfp::WfpEngineHandle* engine);

}  // namespace norvale::vpn
