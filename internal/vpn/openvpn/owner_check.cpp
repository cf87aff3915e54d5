// The owner check of the management port (see owner_check.h), from the
// kernel's socket table in /proc/net/tcp and the program's descriptors in
// /proc/<pid>/fd.
#include "internal/vpn/openvpn/owner_check.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace norvale::vpn::openvpn {
namespace {

// Decides whether one given process holds the far end of a connected TCP socket. The socket's two
// addresses select rows of the kernel's table, each selected row yields an inode, and the links
// among the process's descriptors are then searched for one of those inodes. The first match ends
// the search with an empty error; a failed socket call, no matching row or an unreadable
// descriptor directory all give the same refusal.
Error NotHeld() { return Error::New("management port is not held by OpenVPN"); }

struct Endpoint {
  std::uint32_t addr = 0;  // as in the socket address (network order bytes)
  unsigned port = 0;
};

bool ParseEndpoint(const std::string& text, Endpoint& out) {
  unsigned addr = 0, port = 0;
  if (std::sscanf(text.c_str(), "%8X:%4X", &addr, &port) != 2) return false;
  out.addr = addr;
  out.port = port;
  return true;
}

}  // namespace

Error CheckManagementOwner(int fd, pid_t program) {
  if (program <= 0) return NotHeld();
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return NotHeld();
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return NotHeld();
  const unsigned our_port = ntohs(local.sin_port);
  const unsigned server_port = ntohs(peer.sin_port);

  std::set<std::string> wanted;  // "socket:[inode]"
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local_text, remote_text, state, queues, timer, retransmits, uid, timeout, inode;
    in >> sl >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    Endpoint l, r;
    if (!ParseEndpoint(local_text, l) || !ParseEndpoint(remote_text, r) || inode.empty() || inode == "0") continue;
    // The row is seen from the server's side, so its local address is our peer and its remote
    // address is ours.
    if (l.addr != peer.sin_addr.s_addr || l.port != server_port) continue;
    bool server_end = r.addr == local.sin_addr.s_addr && r.port == our_port;
    bool listener = state == "0A";
    if (server_end || listener) wanted.insert("socket:[" + inode + "]");
  }
  if (wanted.empty()) return NotHeld();

  std::string dir = "/proc/" + std::to_string(program) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return NotHeld();
  bool held = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    // readlinkat writes no terminator, so the string is built from the returned length.
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n > 0 && wanted.contains(std::string(target, static_cast<std::size_t>(n)))) {
      held = true;
      break;
    }
  }
  ::closedir(d);
  return held ? Error() : NotHeld();
}

}  // namespace norvale::vpn::openvpn
