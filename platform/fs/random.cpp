/*
 * Fills a buffer with kernel random bytes, asking again for the rest after a short read and
 * retrying when a signal interrupts the call.
 */
#include "platform/fs/random.h"

#include <cerrno>
#include <sys/random.h>

namespace norvale::platform {

Error FillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace norvale::platform
