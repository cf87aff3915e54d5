// Event parameters as the hub hands them to the measurement client.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace norvale::analytics {

// An event parameter: a text, a signed 64-bit integer or a 64-bit float.
using Param = std::variant<std::string, std::int64_t, double>;
using Params = std::map<std::string, Param>;

}  // namespace norvale::analytics
