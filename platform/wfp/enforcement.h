// Enforcement of the committed set on this machine. Only inside a network
// namespace that a test made is the set written as an nftables table (with the
// namespace's tracked flows flushed, so open flows are decided again); in the
// machine's own namespace the host firewall is never touched and the engine
// keeps its objects without enforcing them, saying so once in the log.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/wfp/object_set.h"

namespace norvale::platform::wfp {

// Writes `set` as the namespace's table and flushes conntrack.
Error Enforce(const std::string& root, const ObjectSet& set);

// At engine open: re-projects `set` when the table carries another generation.
Error ReprojectIfStale(const std::string& root, const ObjectSet& set);

}  // namespace norvale::platform::wfp
