// The fixed identities of the protection filters: key number i is the first 16
// bytes of SHA-256("Norvale.Service.v1.filter.<i>") read as a GUID in memory
// order, so every run finds and deletes the filters an earlier run added.
#pragma once

#include "platform/wfp/guid.h"

namespace norvale::vpn {

// Keys 0 to 31 are deleted by every transaction; at most 20 are used.
inline constexpr int kFilterKeyCount = 32;

platform::wfp::Guid filterKey(int i);

}  // namespace norvale::vpn
