// The service manager's supervisor: the one process per platform root that
// owns the service database, starts and watches the service programs, applies
// their recovery actions and answers callers on its socket. It holds the
// manager's lock for as long as it runs and leaves once no service is
// registered (so nothing can need it) and no caller is being served.
#pragma once

#include <string>

namespace norvale::platform::scm {

// Runs the supervisor for `root` in the calling process until it is no longer
// needed; returns the process exit status. A supervisor that finds another
// holding the lock returns 0 at once.
int RunSupervisor(const std::string& root);

}  // namespace norvale::platform::scm
