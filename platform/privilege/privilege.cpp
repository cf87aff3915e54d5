// Privilege queries over the effective uid (see privilege.h).
#include "platform/privilege/privilege.h"

#include <unistd.h>

namespace norvale::platform {

// Maps uid 0 to full privilege and other uids to none, reading the effective uid anew on each
// query; as neither branch yields Membership::unknown, IsAdministrator reaches its error only if
// this mapping gains a third outcome.
ProcessPrivilege process_privilege_of(uid_t euid) {
  if (euid == 0) return ProcessPrivilege{Membership::yes, true};
  return ProcessPrivilege{Membership::no, false};
}

ProcessPrivilege process_privilege() { return process_privilege_of(::geteuid()); }

Result<bool> IsAdministrator() {
  switch (process_privilege().administrators) {
    case Membership::yes:
      return true;
    case Membership::no:
      return false;
    case Membership::unknown:
      break;
  }
  return Errorf("membership of Administrators is unknown");
}

}  // namespace norvale::platform
