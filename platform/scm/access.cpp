/*
 * Decides whether a caller may use a service, and builds the access lists this is decided on. A
 * caller's uid becomes a set of SIDs, and AccessGranted walks the list in order against that set.
 * The order of entries therefore matters, and MergeGrant keeps explicit entries ahead of inherited
 * ones.
 */
#include "platform/scm/access.h"

#include <algorithm>

namespace norvale::platform::scm {

// uid 0 does not hold the interactive SID, so an entry for interactive users, allow or deny, never
// touches an administrator.
std::vector<std::string> Caller::Sids() const {
  if (administrator()) return {kSidSystem, kSidAdministrators, kSidEveryone, kSidAuthenticatedUsers};
  return {kSidInteractive, kSidEveryone, kSidAuthenticatedUsers};
}

bool AccessGranted(const SecurityDescriptor& security, const Caller& caller, std::uint32_t requested) {
  if (!security.dacl_present || !security.dacl) return security.dacl_present;  // null list: open; no list: closed
  const std::vector<std::string> sids = caller.Sids();
  auto holds = [&](const std::string& sid) { return std::find(sids.begin(), sids.end(), sid) != sids.end(); };
  std::uint32_t granted = 0;
  // Added before the list is read, so a deny entry cannot take these two rights from the owner.
  if (holds(security.owner)) granted |= (kReadControl | kWriteDac) & requested;
  for (const Ace& ace : *security.dacl) {
    if ((granted & requested) == requested) break;
    if (!holds(ace.sid)) continue;
    const std::uint32_t missing = requested & ~granted;
    if (ace.type == kAceDeny) {
      // Only rights still missing count, so a deny after an allow of the same right changes
      // nothing. Example: a request of 0x24 with 0x04 already granted has 0x20 missing, and a deny
      // of 0x04 is passed over.
      if ((ace.mask & missing) != 0) return false;
    } else if (ace.type == kAceAllow) {
      granted |= ace.mask & missing;
    }
  }
  return (granted & requested) == requested;
}

SecurityDescriptor NewServiceSecurity() {
  SecurityDescriptor d;
  d.dacl = std::vector<Ace>{
      {.type = kAceAllow, .sid = kSidSystem, .mask = kServiceAllAccess},
      {.type = kAceAllow, .sid = kSidAdministrators, .mask = kServiceAllAccess},
      {.type = kAceAllow, .sid = kSidInteractive, .mask = kServiceQueryAccess},
  };
  return d;
}

std::vector<Ace> MergeGrant(std::vector<Ace> acl, const std::string& sid, std::uint32_t mask) {
  for (Ace& ace : acl) {
    // A deny entry of the same trustee is left as it is and still wins if it comes earlier.
    if (ace.type == kAceAllow && !ace.inherited && ace.sid == sid) {
      ace.mask |= mask;
      return acl;
    }
  }
  // Explicit entries come before inherited ones.
  auto at = std::find_if(acl.begin(), acl.end(), [](const Ace& a) { return a.inherited; });
  acl.insert(at, Ace{.type = kAceAllow, .sid = sid, .mask = mask});
  return acl;
}

}  // namespace norvale::platform::scm
