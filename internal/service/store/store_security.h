// Who owns an entry of the service's data tree and whom its access lists let in,
// and the rule that decides whether that is trusted. The service keeps secrets
// and the machine's protection state there, so anything another user could read
// or change must stop the service rather than be used. SYSTEM and the
// Administrators group are uid 0 and gid 0 here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvale::store {

// The principal one access-control entry names.
struct Principal {
  enum class Kind {
    kUser,
    kGroup,
    kEveryone,
    kUnsupported,  // an entry kind this check does not know
  };
  Kind kind = Kind::kUser;
  std::uint32_t id = 0;  // uid or gid
};

// One access-control entry, from the entry's own access list or, for a
// directory, from the list its new entries inherit.
struct AccessEntry {
  Principal who;
  std::uint32_t perms = 0;  // read 4, write 2, execute 1
  bool inherited_by_new_entries = false;
};

struct StoreSecurity {
  std::uint32_t owner = 0;
  std::vector<AccessEntry> entries;
};

// The owner and access lists of `path` (a file or a directory that is not a
// symbolic link): the mode bits as their three entries, every extended access
// entry, and a directory's default entries.
Result<StoreSecurity> ReadStoreSecurity(const std::string& path, bool is_directory);

// The first rule `security` breaks: "untrusted owner; run installer repair",
// "service data grants access to an untrusted principal", or "service data
// contains an unsupported access-control entry". Entries that grant nothing
// pass, whomever they name.
Error ValidateStoreSecurity(const StoreSecurity& security);

}  // namespace norvale::store
