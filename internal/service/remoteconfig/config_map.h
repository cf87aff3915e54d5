// The remote configuration as the service holds it: a map from the document's
// top-level keys to their JSON values, numbers held as 64-bit floating point
// and every object's members in ascending order of their names. The same type
// is the saved state's `config` and the pipe's configuration map.
#pragma once

#include <map>
#include <string>

#include "base/json_value.h"

namespace norvale::remoteconfig {

using ConfigMap = std::map<std::string, json::Value>;

// Token, proxy and ticker slots are numbered from 1 to this.
inline constexpr int kConfigSlots = 20;

}  // namespace norvale::remoteconfig
