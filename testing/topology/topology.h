// The client/peer topology shared by end-to-end tests. The calling process is
// the client: it runs in a network namespace of its own (ctest starts it
// under "unshare -n"), and everything it starts (the service manager, the
// service, probe programs) shares that namespace. Its veth is the physical
// adapter, with IPv4 and IPv6 addresses, default routes through the gateway
// and a resolver on the link. The peer is one child process (topology-peer)
// that enters a namespace of its own before it starts any thread and holds the
// gateway, the registration and MASQUE stand-ins, the outside hosts and a
// capture of every frame at the far end of the veth (addresses.h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "testing/topology/addresses.h"

namespace norvale::testing::topology {

class Topology {
 public:
  struct Options {
    std::string peer_program;  // the topology-peer executable
    std::string work_dir;      // an existing folder for the peer's files
  };
  // Builds both sides; the error names the step that failed.
  static Result<std::unique_ptr<Topology>> Start(const Options& options);
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // "https://198.51.100.1:<port>", and the CA its certificate comes from.
  const std::string& registration_origin() const { return origin_; }
  const std::string& ca_pem() const { return ca_pem_; }

  // Device registrations the stand-in received; -1 when the peer is gone.
  int Registrations();
  // MASQUE connections accepted from now on go unanswered (true) or are
  // served (false).
  Error StallMasque(bool stall);
  // MASQUE connections accepted from now on lose their tunnel once 20
  // datagrams came through it (the session ends after its handshake).
  Error CutMasque();
  // One line per frame the client sent on the veth since the last Clear:
  // "tcp4 <src>:<port> <dst>:<port> <flags> len=<payload>", "udp4|udp6 <src>:<port>
  // <dst>:<port>", "icmp4|icmp6 <src> <dst> <type>", "arp", ...
  std::vector<std::string> Frames();
  // What the outside hosts and resolvers received: "tcp-echo <from>",
  // "tcp6-echo <from>", "udp-echo <from>", "dns-link <from> <name>",
  // "dns-outside <from> <name>".
  std::vector<std::string> Records();
  Error Clear();

  // Sends one command line and returns the answer's lines.
  Result<std::vector<std::string>> Command(const std::string& line);

 private:
  Topology() = default;
  Result<std::string> ReadLine();

  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  std::string buffered_;
  std::string origin_;
  std::string ca_pem_;
};

}  // namespace norvale::testing::topology
