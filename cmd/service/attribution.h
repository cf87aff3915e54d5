// The attribution library as the service program finds it: libmivo_v1.so in
// the service's own folder.
#pragma once

#include "base/result.h"
#include "internal/mivo/binding.h"

namespace norvale::service {

// The library's file name beside the service program.
inline constexpr std::string_view kAttributionLibrary = "libmivo_v1.so";

// Loads libmivo_v1.so from the folder of the running program. A failure to
// find the program's own path is returned unchanged.
Result<mivo::Library> LoadAttribution();

}  // namespace norvale::service
