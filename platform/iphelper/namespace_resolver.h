// The name resolution a tunnel's DNS servers take over. On Windows the DNS
// client reads the name resolution policy table and the adapters' DNS
// servers; here the resolver configuration of processes is /etc/resolv.conf,
// and it is changed only where the filters are enforced as well: inside a
// network namespace a test made, from a mount namespace of the test's own in
// which the test bind-mounted a resolver file of its own over
// /etc/resolv.conf. Everywhere else, the machine's own namespaces included,
// nothing is written and one log line says so.
//
// The configuration found before the servers took over is kept under the
// platform root until it is back in place, so a process killed in between
// loses nothing: the next restore (in any process of the root) puts it back.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace norvale::iphelper {

// True when this process may change its namespace's resolver configuration
// (see above); the first time it may not, the log says so.
bool ResolverConfigurable();

// `servers` not empty: the namespace's resolver configuration names exactly
// these servers, in order; the configuration in force before the first such
// call is kept under `root`. Empty: the kept configuration is put back and
// forgotten (nothing kept: nothing to do). Outside a configurable namespace
// nothing changes. Errors name the step: "resolver configuration: ...".
Error ProjectResolverServers(const std::string& root, const std::vector<std::string>& servers);

// The file whose "nameserver" lines are the adapters' own DNS servers: the
// kept configuration of `root` while tunnel servers are in force, else
// /etc/resolv.conf.
std::string AdaptersResolverFile(const std::string& root);

}  // namespace norvale::iphelper
