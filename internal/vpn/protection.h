// The leak protection as the rest of the service sees it: install the full
// protection set (with the tunnel adapter's permit for a LUID other than 0),
// clear it, or remove it together with its sublayer (uninstall only). Each
// change is one filtering-engine transaction, so it applies whole or not at all.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace norvale::vpn {

Error ApplyProtection(std::uint64_t luid);
Error ClearProtection();
Error RemoveProtection();

}  // namespace norvale::vpn
