// Further stand-ins a peer program can hold besides the topology's own: the
// program starts its extension once the peer's addresses are up and before it
// reports "ready", and hands it every command line the peer itself does not
// know. topology-peer has none; other peer programs link their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvale::testing::topology {

class PeerExtension {
 public:
  virtual ~PeerExtension() = default;
  // The answer's lines, or nullopt when the command is not the extension's.
  virtual std::optional<std::vector<std::string>> Command(const std::string& line) = 0;
};

// Starts the program's extension with the peer's work folder; null when the
// program has none. Failing to start ends the peer.
std::unique_ptr<PeerExtension> StartPeerExtension(const std::string& work_dir);

}  // namespace norvale::testing::topology
