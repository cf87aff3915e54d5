// One ctnetlink delete request without a tuple flushes the whole table.
#include "platform/wfp/conntrack_flush.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvale::platform::wfp {

// Sends one request over a netlink socket and reads the kernel's acknowledgement to learn whether
// it worked. The default-constructed Error means success, and after the socket is open each path
// runs on to the close at the end.
Error FlushConntrack() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return Error::Sys(errno, "conntrack socket");
  struct {
    nlmsghdr hdr;
    nfgenmsg gen;
  } req{};
  req.hdr.nlmsg_len = sizeof req;
  req.hdr.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
  // NLM_F_ACK makes the kernel answer on success too, with an NLMSG_ERROR message whose code is 0;
  // without it the recv below could wait for a reply that never comes.
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.hdr.nlmsg_seq = 1;
  req.gen.nfgen_family = AF_UNSPEC;
  req.gen.version = NFNETLINK_V0;
  // A zero port id addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Error err;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    err = Error::Sys(errno, "conntrack flush");
  } else {
    alignas(nlmsghdr) char buf[1024];
    ssize_t n;
    do n = ::recv(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      err = Error::Sys(errno, "conntrack flush");
    } else if (static_cast<std::size_t>(n) >= sizeof(nlmsghdr) + sizeof(nlmsgerr)) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      if (h->nlmsg_type == NLMSG_ERROR) {
        // Netlink carries errno values negated: -EPERM arrives as -1 and becomes 1 here.
        int code = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        // An empty table (or no conntrack module loaded yet) has nothing to flush.
        if (code != 0 && code != ENOENT) err = Error::Sys(code, "conntrack flush");
      }
    }
  }
  ::close(fd);
  return err;
}

}  // namespace norvale::platform::wfp
