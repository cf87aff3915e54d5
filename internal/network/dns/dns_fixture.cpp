// The test DNS server (see dns_fixture.h).
#include "internal/network/dns/dns_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace norvale::network::dns {
namespace {

// The question name of a query as lower-case dotted text; empty if unreadable.
std::string QuestionName(const std::vector<std::uint8_t>& q, std::size_t& end) {
  std::string name;
  // The question follows the 12-byte DNS header.
  std::size_t p = 12;
  while (p < q.size() && q[p] != 0) {
    std::size_t len = q[p];
    // Plain labels have at most 63 bytes; larger values are compression pointers or reserved. The
    // second test keeps the copy below inside the query.
    if (len > 63 || p + 1 + len > q.size()) return {};
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < len; ++i) name.push_back(static_cast<char>(std::tolower(q[p + 1 + i])));
    p += 1 + len;
  }
  // For "a.b" the labels fill bytes 12 to 15 and the root label is byte 16, so `end` is 21. A
  // query cut off before that counts as unreadable.
  end = p + 1 + 4;  // root label, type, class
  return end <= q.size() ? name : std::string();
}

bool ReadFull(int fd, std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, n, 0);
    // A closed connection and an error are treated alike: the caller gives up on the query.
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<DnsFixture>> DnsFixture::Start(Options options) {
  // From here on `f` owns the sockets, so an early error return closes those already open through
  // the destructor.
  std::unique_ptr<DnsFixture> f(new DnsFixture(std::move(options)));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(f->options_.port);
  if (inet_pton(AF_INET, f->options_.address.c_str(), &at.sin_addr) != 1) return Error::New("bad fixture address");
  f->tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a fixed port be bound again while connections of an earlier fixture are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(f->tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(f->tcp_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return Error::Sys(errno, "bind tcp");
  if (::listen(f->tcp_, 16) != 0) return Error::Sys(errno, "listen");
  // With port 0 the kernel picks the port at the TCP bind. Reading it back into `at` makes the UDP
  // bind below use the same number.
  socklen_t len = sizeof at;
  ::getsockname(f->tcp_, reinterpret_cast<sockaddr*>(&at), &len);
  f->port_ = ntohs(at.sin_port);
  f->udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (::bind(f->udp_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return Error::Sys(errno, "bind udp");
  f->wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, when the port and all three descriptors are set. The raw pointer stays valid
  // because the object lives on the heap and its destructor joins the thread.
  f->thread_ = std::thread([p = f.get()] { p->Serve(); });
  return f;
}

DnsFixture::~DnsFixture() {
  if (thread_.joinable()) {
    // The thread sits in a poll without time-out, so it needs this wake-up to end. The descriptors
    // are closed only after the join, when it no longer uses them.
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {udp_, tcp_, wake_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string DnsFixture::Address() const { return options_.address + ":" + std::to_string(port_); }

std::vector<std::uint8_t> DnsFixture::Answer(const std::vector<std::uint8_t>& q, bool udp) {
  std::size_t end = 0;
  std::string name = q.size() >= 12 ? QuestionName(q, end) : std::string();
  {
    // The log may be shared with other fixtures' threads, hence its own lock. The entry is made
    // before the reply is sent, so a test that has its answer also finds the query logged.
    std::lock_guard lock(options_.log->mu);
    options_.log->entries.push_back(options_.label + (udp ? " udp " : " tcp ") + name);
  }
  if (name.empty()) return {};
  // Copying the header and question keeps the query's id, which the client matches on. Whatever
  // followed the question is dropped, so the three record counts are zeroed below.
  std::vector<std::uint8_t> r(q.begin(), q.begin() + static_cast<long>(end));
  r[2] = 0x81;  // QR, RD
  r[3] = 0x80;  // RA
  r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
  auto it = options_.answers.find(name);
  // Checked before the table's result is used, so an unknown name is also sent to TCP first and
  // gets its NXDOMAIN there.
  if (udp && options_.truncate_udp) {
    r[2] |= 0x02;
    return r;
  }
  if (it == options_.answers.end()) {
    r[3] |= 3;  // NXDOMAIN
    return r;
  }
  r[7] = static_cast<std::uint8_t>(it->second.size());
  for (const auto& a : it->second) {
    in_addr v4{};
    inet_pton(AF_INET, a.c_str(), &v4);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
    // One 16-byte A record: a pointer to the name at offset 12, type 1, class 1, a TTL of 60
    // seconds, length 4 and the address. Two addresses add 32 bytes.
    r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]});
  }
  return r;
}

void DnsFixture::Serve() {
  for (;;) {
    pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the sockets, so queries still waiting at shutdown go unanswered.
    if (fds[2].revents) return;
    if (fds[0].revents) {
      std::vector<std::uint8_t> q(512);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        q.resize(static_cast<std::size_t>(n));
        auto r = Answer(q, true);
        if (!r.empty()) ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
    if (fds[1].revents) {
      // Each connection carries one query and is then closed. It is served on this same thread, so
      // UDP queries wait meanwhile.
      int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::uint8_t lenb[2];
      if (ReadFull(c, lenb, 2)) {
        std::vector<std::uint8_t> q(static_cast<std::size_t>(lenb[0] << 8 | lenb[1]));
        if (ReadFull(c, q.data(), q.size())) {
          auto r = Answer(q, false);
          // An unreadable query still gets a frame here, with length 0, while over UDP nothing is
          // sent back.
          std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(r.size() >> 8),
                                              static_cast<std::uint8_t>(r.size())};
          framed.insert(framed.end(), r.begin(), r.end());
          (void)!::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }
}

}  // namespace norvale::network::dns
