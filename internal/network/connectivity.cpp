// Connectivity levels and their names (see connectivity.h).
#include "internal/network/connectivity.h"

namespace norvale::network {

// A level without a name keeps its number, so 7 becomes "level-7" and stays recognisable in a log.
std::string Connectivity::String() const {
  switch (level_) {
    case 0: return "unknown";
    case 1: return "none";
    case 2: return "local";
    case 3: return "internet";
    case 4: return "constrained";
    case 5: return "hidden";
    default: return "level-" + std::to_string(level_);
  }
}

Result<Connectivity> ReadConnectivity(iphelper::ConnectivityHintSource& source) {
  auto level = source.ReadLevel();
  // A failed read stays an error and is not turned into level 0, which would read as "unknown".
  if (!level.ok()) return level.error();
  return Connectivity(*level);
}

Result<Connectivity> ReadConnectivity() { return ReadConnectivity(iphelper::SystemConnectivityHint()); }

}  // namespace norvale::network
