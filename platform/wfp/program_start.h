// Starting the product's programs so that the firewall projection knows them:
// a program the layer starts runs in the group of its application identity,
// and the service joins its own group at entry. Where no cgroup v2 file system
// can be written, programs run ungrouped (and filters naming them match
// nothing). A minimal launcher: the OpenVPN attempt builds its full one on it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvale::platform::wfp {

// Starts `path` with `args` (argv[1..]) in its identity's group, as `run_as`
// when given (group and supplementary groups dropped to the user's id).
Result<pid_t> StartProgram(const std::string& path, const std::vector<std::string>& args,
                           std::optional<uid_t> run_as = std::nullopt);

// Moves the calling process into the group of its own executable.
Error JoinOwnGroup();

}  // namespace norvale::platform::wfp
