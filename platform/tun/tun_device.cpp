// /dev/net/tun with poll and an eventfd, closed by its last user.
#include "platform/tun/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/iphelper/netlink.h"

namespace norvale::platform::tun {

// Configures a kernel TUN device through rtnetlink and moves packets through a non-blocking
// descriptor. Create opens the device, learns its name and index, then applies the link settings,
// which all address the link by that index. Reads and writes register with Enter and deregister
// with Leave, which share the user count, the closed flag and the descriptor under one mutex.
// Close sets the flag and raises an eventfd that waiting calls poll beside the device; whoever
// finds the count at zero after that closes the descriptor.
const Error ErrDeviceClosed = Error::Sentinel("tun device closed");

namespace {

// Attributes must start on 4-byte boundaries, so the body grows by the padded size while rta_len
// records the unpadded one. For 5 bytes of data the body grows by 12 and rta_len is 9; the padding
// stays zero.
void AppendAttr(std::vector<std::uint8_t>& body, std::uint16_t type, const void* data, std::size_t len) {
  std::size_t start = body.size();
  body.resize(start + RTA_SPACE(len), 0);
  auto* rta = reinterpret_cast<rtattr*>(body.data() + start);
  rta->rta_type = type;
  rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
}

// The kernel changes the link flags named by the change mask. With flags and change both 0 they
// stay as they are, which lets the alias and MTU requests leave the up state alone.
std::vector<std::uint8_t> LinkBody(int index, unsigned flags, unsigned change) {
  std::vector<std::uint8_t> body(NLMSG_ALIGN(sizeof(ifinfomsg)), 0);
  auto* ifi = reinterpret_cast<ifinfomsg*>(body.data());
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = flags;
  ifi->ifi_change = change;
  return body;
}

Error SetLink(std::span<const std::uint8_t> body) {
  // Without NLM_F_CREATE this request can only modify an existing link. The acknowledgement
  // carries the kernel's verdict, so the reply callback has nothing to collect.
  return iphelper::NetlinkRequest(RTM_NEWLINK, NLM_F_ACK, body, [](const nlmsghdr*) {});
}

}  // namespace

Error SetLinkAlias(int index, const std::string& alias) {
  auto body = LinkBody(index, 0, 0);
  AppendAttr(body, IFLA_IFALIAS, alias.data(), alias.size());
  return Wrap(SetLink(body), "set interface alias");
}

Error SetLinkMtu(int index, int mtu) {
  auto body = LinkBody(index, 0, 0);
  auto value = static_cast<std::uint32_t>(mtu);
  AppendAttr(body, IFLA_MTU, &value, sizeof value);
  return Wrap(SetLink(body), "set interface MTU");
}

Error SetLinkUp(int index) {
  auto body = LinkBody(index, IFF_UP, IFF_UP);
  return Wrap(SetLink(body), "set interface up");
}

Error AddIpv4Address(int index, const std::string& prefix) {
  auto slash = prefix.find('/');
  std::string addr_text = prefix.substr(0, slash);
  int length = slash == std::string::npos ? 32 : std::atoi(prefix.c_str() + slash + 1);
  in_addr addr{};
  if (inet_pton(AF_INET, addr_text.c_str(), &addr) != 1 || length < 0 || length > 32)
    return Errorf("invalid IPv4 prefix {:?}", prefix);
  std::vector<std::uint8_t> body(NLMSG_ALIGN(sizeof(ifaddrmsg)), 0);
  auto* ifa = reinterpret_cast<ifaddrmsg*>(body.data());
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<std::uint8_t>(length);
  ifa->ifa_index = static_cast<std::uint32_t>(index);
  AppendAttr(body, IFA_LOCAL, &addr, sizeof addr);
  // On a point-to-point link IFA_ADDRESS names the peer. Giving it the local address means that no
  // separate peer is set and the prefix describes the network around our own address.
  AppendAttr(body, IFA_ADDRESS, &addr, sizeof addr);
  // NLM_F_EXCL makes adding an address the interface already has an error instead of a silent
  // replacement.
  return Wrap(iphelper::NetlinkRequest(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, body, [](const nlmsghdr*) {}),
              "add interface address");
}

Result<std::shared_ptr<TunDevice>> TunDevice::Create(const TunOptions& options) {
  // IFNAMSIZ counts the terminating NUL, so at most 15 characters pass. The copy below relies on
  // this check and on the zeroed request for its terminator.
  if (options.name.size() >= IFNAMSIZ) return Errorf("tun device name {:?} too long", options.name);
  // From here on each early return drops the only reference, and the destructor closes whatever
  // has been opened. The constructor is private, which rules out make_shared.
  std::shared_ptr<TunDevice> dev(new TunDevice());
  dev->fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (dev->fd_ < 0) return Error::Sys(errno, "open /dev/net/tun");
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(req.ifr_name, options.name.data(), options.name.size());
  if (ioctl(dev->fd_, TUNSETIFF, &req) < 0) return Error::Sys(errno, "create tun device");
  // TUNSETIFF writes the chosen name back, with a pattern such as "nvtun%d" resolved to a real
  // number, so the name must be taken from the request and not from the options.
  dev->name_ = req.ifr_name;
  dev->index_ = static_cast<int>(if_nametoindex(req.ifr_name));
  if (dev->index_ == 0) return Error::Sys(errno, "tun device index");
  // Non-blocking, so that Close, which writes to it while holding the mutex, cannot stall there.
  dev->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (dev->wake_fd_ < 0) return Error::Sys(errno, "eventfd");
  if (!options.alias.empty()) NV_RETURN_IF_ERROR(SetLinkAlias(dev->index_, options.alias));
  if (options.mtu > 0) NV_RETURN_IF_ERROR(SetLinkMtu(dev->index_, options.mtu));
  NV_RETURN_IF_ERROR(SetLinkUp(dev->index_));
  if (!options.ipv4_prefix.empty()) NV_RETURN_IF_ERROR(AddIpv4Address(dev->index_, options.ipv4_prefix));
  return dev;
}

TunDevice::~TunDevice() {
  // No user can remain: each holds a reference.
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The closed check and the increment share one critical section; otherwise Close could see no
// users and close the descriptor just before a new one starts using it. Each successful call needs
// exactly one Leave.
bool TunDevice::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void TunDevice::Leave() {
  std::lock_guard lock(mu_);
  // Resetting the descriptor to -1 keeps the destructor from closing a number that the process may
  // since have reused.
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error TunDevice::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  std::uint64_t one = 1;
  // Nothing ever reads the eventfd, so it stays readable and wakes a blocked reader and a blocked
  // writer alike. It remains open until the destructor, since users may still be polling it.
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  if (users_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return {};
}

Result<std::size_t> TunDevice::Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                    std::size_t offset) {
  return ReadPackets(bufs, sizes, offset, true);
}

Result<std::size_t> TunDevice::ReadWaiting(std::span<const std::span<std::uint8_t>> bufs,
                                           std::span<std::size_t> sizes, std::size_t offset) {
  return ReadPackets(bufs, sizes, offset, false);
}

Result<std::size_t> TunDevice::ReadPackets(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                           std::size_t offset, bool wait) {
  if (bufs.empty() || sizes.size() < bufs.size()) return Error::New("tun read: no buffers");
  if (!Enter()) return ErrDeviceClosed;
  // Every return below must give up the user slot, and the last one out may have to close the
  // descriptor. Until then fd_ cannot change, which is why it is read without the lock.
  struct Guard {
    TunDevice* d;
    ~Guard() { d->Leave(); }
  } guard{this};
  std::size_t count = 0;
  for (;;) {
    while (count < bufs.size()) {
      std::span<std::uint8_t> b = bufs[count];
      if (b.size() < offset) return Error::New("tun read: offset past the buffer");
      // Each read on a TUN descriptor yields one packet, so the loop fills one buffer per call
      // until the buffers or the waiting packets run out.
      ssize_t n = ::read(fd_, b.data() + offset, b.size() - offset);
      if (n >= 0) {
        sizes[count++] = static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      // Packets already taken from the kernel are handed over first; a lasting error shows up
      // again on the next call.
      if (count > 0) return count;
      return Error::Sys(errno, "tun read");
    }
    if (count > 0 || !wait) return count;
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    int r = ::poll(fds, 2, -1);
    // An interrupted poll leaves revents at 0, so both checks below pass and the loop tries the
    // read again.
    if (r < 0 && errno != EINTR) return Error::Sys(errno, "tun poll");
    // Checked before the device's own events, so that a deliberate Close is reported as such even
    // if the device signals an error too.
    if (fds[1].revents != 0) return ErrDeviceClosed;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error::New("tun read: device gone");
  }
}

Result<std::size_t> TunDevice::Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) {
  if (!Enter()) return ErrDeviceClosed;
  struct Guard {
    TunDevice* d;
    ~Guard() { d->Leave(); }
  } guard{this};
  std::size_t count = 0;
  for (std::span<const std::uint8_t> b : bufs) {
    if (b.size() < offset) return Error::New("tun write: offset past the buffer");
    for (;;) {
      ssize_t n = ::write(fd_, b.data() + offset, b.size() - offset);
      // One write carries one whole packet, so there is no remainder to resume.
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The kernel cannot take the packet yet. Polling the eventfd as well lets Close end this
        // wait, and afterwards the same packet is tried again.
        pollfd fds[2] = {{.fd = fd_, .events = POLLOUT, .revents = 0}, {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error::Sys(errno, "tun poll");
        if (fds[1].revents != 0) return ErrDeviceClosed;
        continue;
      }
      return Error::Sys(errno, "tun write");
    }
    ++count;
  }
  return count;
}

}  // namespace norvale::platform::tun
