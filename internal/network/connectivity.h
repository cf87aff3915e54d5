// The machine's connectivity level as the platform's hint reports it, with the
// names the service logs and tells analytics.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/iphelper/connectivity_hint.h"

namespace norvale::network {

class Connectivity {
 public:
  constexpr Connectivity() = default;
  constexpr explicit Connectivity(std::uint32_t level) : level_(level) {}

  std::uint32_t level() const { return level_; }
  // "unknown", "none", "local", "internet", "constrained", "hidden", or
  // "level-" and the number for any other level.
  std::string String() const;
  // True for the level "internet" only.
  bool Internet() const { return level_ == 3; }

  bool operator==(const Connectivity&) const = default;

 private:
  std::uint32_t level_ = 0;
};

// The current level from `source`; its failure is the error.
Result<Connectivity> ReadConnectivity(iphelper::ConnectivityHintSource& source);
Result<Connectivity> ReadConnectivity();

}  // namespace norvale::network
