// A progress report of one connection attempt, as the engine hands it to the
// controller while the attempt runs. Never serialised: the controller folds it
// into the status snapshot that the pipe returns.
#pragma once

#include <cstdint>
#include <string>

namespace norvale::controller {

struct Update {
  std::string state;  // at least "connecting" and "connected"; any other text is shown unchanged
  std::string protocol;  // "masque" or "openvpn"
  std::string country_code;
  std::string country_name;
  std::string server_name;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
};

}  // namespace norvale::controller
