// Whether a text is an https URL fit to download from: the network helper and
// the screens' download requests refuse anything else before any network work.
#pragma once

#include <string_view>

namespace norvale::network {

// True only for a URL with the scheme https (any case), a host, no user
// information and no fragment.
bool ValidHTTPS(std::string_view text);

}  // namespace norvale::network
