// What an OpenVPN attempt needs of the per-attempt connect timing: step marks,
// the "connected" line and the failure line, both written to the service log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvale::vpn::openvpn {

class Timing {
 public:
  virtual ~Timing() = default;
  virtual void mark(std::string_view step) = 0;
  virtual std::string line(std::string_view result) const = 0;
  virtual std::string failed(const Error& err) const = 0;
};

// Begins a record for `protocol` at the current moment.
using NewTiming = std::function<std::unique_ptr<Timing>(std::string_view protocol)>;

}  // namespace norvale::vpn::openvpn
