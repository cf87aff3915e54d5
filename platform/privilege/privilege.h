// Who the calling process runs as, in the terms the product's checks use: the
// built-in Administrators group and the LocalSystem account. On this machine the
// effective uid decides: uid 0 is LocalSystem and a member of Administrators;
// any other uid is neither, like an unelevated token.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "base/result.h"

namespace norvale::platform {

enum class Membership : std::uint8_t { yes, no, unknown };

struct ProcessPrivilege {
  Membership administrators = Membership::unknown;
  bool local_system = false;
};

ProcessPrivilege process_privilege_of(uid_t euid);
// Of the calling process's effective uid.
ProcessPrivilege process_privilege();

// A membership query that may fail to run (the group's identifier cannot be
// made, the token cannot be tested).
using AdministratorQuery = std::function<Result<bool>()>;

// Whether the effective token is a member of Administrators; fails when the
// membership is unknown.
Result<bool> IsAdministrator();

}  // namespace norvale::platform
