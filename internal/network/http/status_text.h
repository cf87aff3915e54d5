// Status texts of HTTP answers ("429 Too Many Requests"). Failures quote the
// server's own reason phrase where HTTP/1.1 carried one, and the standard phrase
// where the answer had none, so messages read the same whatever the server sent.
#pragma once

#include <string>
#include <string_view>

namespace norvale::network {

// The standard reason phrase of `code` ("Too Many Requests"), empty when unknown.
std::string_view StandardReason(int code);

// "<code> <reason>": the server's `reason` when not empty, else the standard one;
// just the code when neither exists.
std::string StatusText(int code, std::string_view reason);

}  // namespace norvale::network
