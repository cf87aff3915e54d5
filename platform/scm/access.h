// Who a caller of the service manager is and what a service's access list lets
// it do. The manager knows its callers only by the peer credentials of their
// socket: uid 0 stands for SYSTEM and the Administrators group, every other
// user for an interactive user. A service's access list is checked on every
// request, so a caller who may only query never changes, stops or deletes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/scm/records.h"

namespace norvale::platform::scm {

struct Caller {
  std::uint32_t uid = 0;
  std::int64_t pid = 0;
  bool administrator() const { return uid == 0; }
  // The SIDs the caller's token holds.
  std::vector<std::string> Sids() const;
};

// The rights of `requested` that `security` grants `caller`: a null list grants
// everything; otherwise entries are read in order, a deny entry for any still
// missing right refuses, allow entries add rights. The owner always holds
// READ_CONTROL and WRITE_DAC. True when every requested right is granted.
bool AccessGranted(const SecurityDescriptor& security, const Caller& caller, std::uint32_t requested);

// The descriptor of a new service: SYSTEM and Administrators full access,
// interactive users query only.
SecurityDescriptor NewServiceSecurity();

// `acl` with one explicit grant merged in, by the usual rule for explicit
// entries: an explicit allow entry of the same trustee is combined with the
// grant; otherwise the grant is appended.
std::vector<Ace> MergeGrant(std::vector<Ace> acl, const std::string& sid, std::uint32_t mask);

}  // namespace norvale::platform::scm
