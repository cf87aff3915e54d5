// The maker's configuration host: a build setting (an authority, "host" or
// "host:port"), empty in the default build, where nothing is fetched and no
// resource on it is admitted.
#pragma once

#include <string>

namespace norvale::remoteconfig {

const std::string& BuildConfigHost();

}  // namespace norvale::remoteconfig
