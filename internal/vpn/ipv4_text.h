// IPv4 addresses as the tunnel code writes and compares them: dotted decimal
// without leading zeros, the one form the route table prints.
#pragma once

#include <string>
#include <string_view>

namespace norvale::vpn {

// The text's IPv4 address in dotted decimal; empty when it is not one (an
// IPv6 address, a prefix, a name, anything else).
std::string CanonicalIPv4(std::string_view text);

}  // namespace norvale::vpn
