// The tunnel's resolver (see tunnel_resolver.h).
#include "testing/openvpn/tunnel_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace norvale::testing::openvpn {
namespace {

// The answer to one query: its header and question, then one A record; empty
// for anything that is not a single-question query.
std::vector<std::uint8_t> AnswerTo(const std::uint8_t* q, std::size_t n) {
  // Twelve header bytes, then at least five for a question: an empty name, type and class. The top
  // bit of byte 2 marks a response, and bytes 4 and 5 hold the question count.
  if (n < 12 + 5 || (q[2] & 0x80) != 0 || q[4] != 0 || q[5] != 1) return {};
  // Hops from one length byte to the next. For "a.bc" `at` goes 12, 14, 17 and stops on the zero
  // there, so the question ends at 22. A name that runs off the datagram leaves `end` beyond n and
  // is refused.
  std::size_t at = 12;
  while (at < n && q[at] != 0) at += std::size_t{q[at]} + 1;
  const std::size_t end = at + 5;  // the root label, type and class
  if (end > n) return {};
  // Keeps the query's id, which the client matches, and drops whatever follows the question. The
  // record counts are therefore rewritten below.
  std::vector<std::uint8_t> out(q, q + end);
  out[2] = 0x81, out[3] = 0x80;             // a response, recursion available
  out[6] = 0, out[7] = 1;                   // one answer
  out[8] = out[9] = out[10] = out[11] = 0;  // nothing else
  // A pointer to the name at offset 12, type A, class IN, a lifetime of 60 seconds and 4 bytes of
  // data.
  const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
  out.insert(out.end(), std::begin(record), std::end(record));
  in_addr a{};
  ::inet_pton(AF_INET, kTunnelResolverAnswer, &a);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
  out.insert(out.end(), b, b + 4);
  return out;
}

}  // namespace

Result<std::unique_ptr<TunnelResolver>> TunnelResolver::Start(const netns::PeerNamespace& peer) {
  std::unique_ptr<TunnelResolver> r(new TunnelResolver());
  for (const char* address : kTunnelResolvers) {
    // The address must exist in the namespace before a socket can be bound to it.
    NV_RETURN_IF_ERROR(peer.Ip({"addr", "add", std::string(address) + "/32", "dev", "lo"}));
    int fd = -1;
    int err = 0;
    // A socket belongs to the namespace it was created in, so these keep serving the peer although
    // Serve's thread is started outside Run.
    NV_RETURN_IF_ERROR(peer.Run([&] {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      ::inet_pton(AF_INET, address, &at.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        // Saved before close, which may overwrite errno.
        err = errno;
        ::close(fd);
        fd = -1;
      } else if (fd < 0) {
        err = errno;
      }
    }));
    if (fd < 0) return Error::Sys(err, std::string("tunnel resolver: listen on ") + address);
    // Owned by the resolver from here on, so a later error return closes it in the destructor.
    r->sockets_.push_back(fd);
  }
  r->stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (r->stop_ < 0) return Error::Sys(errno, "tunnel resolver: eventfd");
  // Started last: Serve reads sockets_ and stop_ without the lock, so both must be final by now.
  r->thread_ = std::thread([raw = r.get()] { raw->Serve(); });
  return r;
}

TunnelResolver::~TunnelResolver() {
  // Serve polls without a time limit, so the write to the eventfd is what wakes it. The
  // descriptors are closed after the join, when it no longer uses them. After a failed Start there
  // is no thread to stop.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (stop_ >= 0) ::close(stop_);
  for (int fd : sockets_) ::close(fd);
}

std::vector<std::string> TunnelResolver::Sources() const {
  std::lock_guard lock(mu_);
  return sources_;
}

void TunnelResolver::Serve() {
  std::vector<pollfd> fds;
  fds.push_back({.fd = stop_, .events = POLLIN, .revents = 0});
  for (int fd : sockets_) fds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
  std::uint8_t buf[1500];
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Entry 0 is the stop event, and the sockets follow from 1.
    if (fds[0].revents != 0) return;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto answer = AnswerTo(buf, static_cast<std::size_t>(n));
      if (answer.empty()) continue;
      char text[INET_ADDRSTRLEN] = "?";
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      {
        // Recorded before the answer goes out, so a test that has its answer finds the query in
        // Sources.
        std::lock_guard lock(mu_);
        sources_.push_back(text);
      }
      (void)::sendto(fds[i].fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

}  // namespace norvale::testing::openvpn
