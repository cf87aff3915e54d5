// See config_host.h.
#include "internal/service/remoteconfig/config_host.h"

#include "remoteconfig_build_settings.h"

namespace norvale::remoteconfig {

const std::string& BuildConfigHost() {
  // Initialised once, on the first call and thread-safely, so the returned reference outlives
  // every caller's use short of static destruction.
  static const std::string host = NORVALE_CONFIG_HOST;
  return host;
}

}  // namespace norvale::remoteconfig
