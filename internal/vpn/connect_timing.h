// The per-attempt connect timing both tunnel protocols write to the service
// log: named steps with the whole milliseconds each took, and the total, on
// the steady clock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace norvale::vpn {

class ConnectTiming {
 public:
  // Begins the record for `protocol` ("masque" or "openvpn") now.
  explicit ConnectTiming(std::string protocol, Clock& clock = SystemClock());

  // Appends "<step>=<n>ms", the time since the previous mark (or the start).
  void mark(std::string_view step);
  // "connect timing protocol=<p> result=<result> <steps...> total=<n>ms".
  std::string line(std::string_view result) const;
  // line("failed") followed by " error=" and the error's text quoted.
  std::string failed(const Error& err) const;

 private:
  std::string protocol_;
  Clock* clock_;
  SteadyTime start_;
  SteadyTime last_;
  std::vector<std::string> steps_;
};

}  // namespace norvale::vpn
