// The engine's arbitration as a pure function, for table tests: within the
// committed set, the matching filter of the highest weight on the flow's layer
// decides (equal weights in the order added); no match permits. The nftables
// projection applies the same order and the same reading of each condition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/wfp/object_set.h"

namespace norvale::platform::wfp {

enum class Direction { kConnect, kAccept };

struct Flow {
  Direction direction = Direction::kConnect;
  bool ipv6 = false;
  bool loopback = false;
  std::uint64_t interface_luid = 0;  // the local interface's LUID
  std::uint32_t uid = 0;             // the socket owner
  std::string app_identity;          // the group the program runs in; empty: none
  std::uint8_t protocol = 6;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
};

enum class Verdict { kPermit, kBlock };

struct Decision {
  Verdict verdict = Verdict::kPermit;
  std::optional<Guid> filter;  // the deciding filter; none when nothing matched
};

Decision Classify(const ObjectSet& set, const Flow& flow);

// The layer a flow is decided on.
Guid LayerOf(Direction direction, bool ipv6);

}  // namespace norvale::platform::wfp
