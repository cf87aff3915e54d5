// The process's route generation (see route_generation.h).
#include "internal/network/route_generation.h"

namespace norvale::network {

std::atomic<std::uint64_t>& RouteGeneration() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

}  // namespace norvale::network
