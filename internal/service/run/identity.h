// What the service program is called and which version it is: the names the
// service manager registers it under and the version its saved state records.
#pragma once

#include <string_view>

namespace norvale::service {

inline constexpr std::string_view kServiceName = "NorvaleService";
inline constexpr std::string_view kServiceDisplayName = "Norvale VPN Service";
inline constexpr std::string_view kServiceDescription =
    "Maintains the device VPN connection independently of the desktop interface.";
inline constexpr std::string_view kServiceVersion = "1.0.9.0";
inline constexpr std::string_view kPipeName = "Norvale.Service.v1";

}  // namespace norvale::service
