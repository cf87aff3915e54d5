// topology-peer's extension: none.
#include "testing/topology/peer_extension.h"

namespace norvale::testing::topology {

std::unique_ptr<PeerExtension> StartPeerExtension(const std::string&) { return nullptr; }

}  // namespace norvale::testing::topology
