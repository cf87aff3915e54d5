// Network namespaces for tests that make real network changes. A test that
// adds links, addresses or routes runs as a whole process inside a namespace of
// its own (ctest starts it under "unshare -n"), checks that it is not in the
// machine's namespace before touching anything, and builds its network with
// these helpers: `ip` commands in its own namespace, and peer namespaces
// (parked threads that unshared) on the far side of veth pairs, where fixture
// servers listen.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvale::testing::netns {

// Empty when the calling thread's network namespace is not the machine's
// (that of process 1); an error otherwise, and then nothing may be changed.
Error CheckNotHostNamespace();

// Runs "ip <args...>" in the calling thread's namespace, after the check above.
Error Ip(const std::vector<std::string>& args);

// Brings up loopback and checks the namespace: the first call of such a test.
Error PrepareOwnNamespace();

// A namespace on the far side of a veth pair. Made by a parked thread that
// unshared its network namespace, so the test's own namespace is unchanged.
class PeerNamespace {
 public:
  static Result<std::unique_ptr<PeerNamespace>> Create();
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  // The id "ip ... netns <id>" accepts for this namespace.
  std::string NetnsId() const;
  // Runs "ip <args...>" inside this namespace.
  Error Ip(const std::vector<std::string>& args) const;
  // Runs `fn` on the calling thread switched into this namespace (sockets it
  // makes belong here), then switches back.
  Error Run(const std::function<void()>& fn) const;

 private:
  PeerNamespace() = default;
  struct Parked;
  std::shared_ptr<Parked> parked_;
  int ns_fd_ = -1;
};

// Creates a veth pair: `local` in the calling thread's namespace, `remote` in
// `peer`; both up, with the given IPv4 prefixes ("10.77.0.2/24"; empty: none).
Error AddVeth(const std::string& local, const std::string& local_prefix, const PeerNamespace& peer,
              const std::string& remote, const std::string& remote_prefix);

// Sets a link's friendly name (interface alias).
Error SetAlias(const std::string& link, const std::string& alias);

// The interface index of `link` in the calling thread's namespace; 0 if none.
int IndexOf(const std::string& link);

}  // namespace norvale::testing::netns
