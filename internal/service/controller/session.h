// One connected session as the analytics side hears of it: opened by the first
// "connected" report of an attempt and ended by a drop, a disconnect or a
// configuration that turns the product off. Never serialised.
#pragma once

#include <string>

#include "base/clock.h"

namespace norvale::controller {

struct Session {
  std::string id;  // the status session identifier: 32 lower-case hexadecimal digits
  std::string protocol;
  std::string country_code;
  std::string server_name;
  std::string trigger;  // "manual" or "auto"
  WallTime connected_at{};
};

}  // namespace norvale::controller
