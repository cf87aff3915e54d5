// Length-prefixed texts over one end of a socket pair: the wire between a
// forked child's forwarding transport and the back end its parent serves, so
// the back end's ledgers outlive a child killed mid-exchange. Each text is its
// byte count (32 bits, host order: both ends are this process's image) and
// its bytes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace mivo::testing {

// A child forked with a socket pair to its parent: `pid` is 0 in the child
// and the child's in the parent, each side holding only its own end `fd`;
// `pid` is -1 (and nothing forked) when the pair or the fork failed.
struct ForkedChild {
  pid_t pid = -1;
  int fd = -1;
};
ForkedChild fork_with_socket_pair();

// False when the other end is gone before the whole text was written.
bool send_text(int fd, std::string_view text);
// Nothing when the other end is gone before a whole text arrived.
std::optional<std::string> receive_text(int fd);

}  // namespace mivo::testing
