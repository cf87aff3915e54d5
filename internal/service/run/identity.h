// What the service program is called: the names the service manager registers
// it under and its pipe's name. Its version is the build's product version.
#pragma once

#include <string_view>

namespace norvale::service {

inline constexpr std::string_view kServiceName = "NorvaleService";
inline constexpr std::string_view kServiceDisplayName = "Norvale VPN Service";
inline constexpr std::string_view kServiceDescription =
    "Maintains the device VPN connection independently of the desktop interface.";
inline constexpr std::string_view kPipeName = "Norvale.Service.v1";

}  // namespace norvale::service
