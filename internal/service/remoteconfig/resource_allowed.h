// Which URLs the screens may have the service download (the pipe's "resource"
// method, and every redirect such a download follows): anything under
// "/norvale/" on the maker's configuration host, and the disclaimer page that
// the saved configuration names. Any pipe client can ask, so the decision is
// made on the path exactly as the download will send it, never on the text as
// written: dot segments are resolved first, and an encoded ".", "/" or "\",
// which a server may decode into a way out of "/norvale/", is refused.
#pragma once

#include <string_view>

#include "internal/service/remoteconfig/config_host.h"
#include "internal/service/remoteconfig/config_map.h"

namespace norvale::remoteconfig {

// True when `url` is a valid https URL without a port other than 443 and
// either its host is the configuration host (`config_host`, of which only the
// name counts) and its path lies under "/norvale/", or its host (with any
// port) and path equal those of the `du` URL in `saved` (the query may differ).
bool ResourceAllowed(std::string_view url, const ConfigMap& saved, std::string_view config_host = BuildConfigHost());

}  // namespace norvale::remoteconfig
