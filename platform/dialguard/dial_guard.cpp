/*
 * Decides whether a socket address may be dialled while NORVALE_TEST is "1".
 * CheckDestinationAllowed tries the cheap answers first (guard off, unix socket, loopback) and
 * walks /proc for a private network namespace only when those do not settle it. Failures along
 * that walk count as "no private namespace", so they lead to a refusal.
 */
#include "platform/dialguard/dial_guard.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace norvale::platform {
namespace {

// Only the exact value "1" turns the guard on; "true" or "01" leaves it off.
bool GuardOn() {
  const char* v = std::getenv("NORVALE_TEST");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

bool IsLoopback(const sockaddr* addr, socklen_t len) {
  // The length is checked before the cast so that a short address is never read past its end; it
  // counts as not loopback.
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string Describe(const sockaddr* addr, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

pid_t AncestorOutsideNamespace(std::string_view kind) {
  // A namespace a test made differs from the one its ancestors (the test runner,
  // the shell) live in. Ancestors whose namespace cannot be read are passed over.
  const std::string own = fmt::format("/proc/self/ns/{}", kind);
  struct stat self{};
  if (::stat(own.c_str(), &self) != 0) return 0;
  pid_t pid = ::getppid();
  for (int depth = 0; depth < 64 && pid > 0; ++depth) {
    struct stat other{};
    std::string base = fmt::format("/proc/{}/", pid);
    // Inode and device together identify a namespace; a difference in either one means another
    // namespace.
    if (::stat(fmt::format("{}ns/{}", base, kind).c_str(), &other) == 0 &&
        (other.st_ino != self.st_ino || other.st_dev != self.st_dev)) {
      return pid;
    }
    std::ifstream stat_file(base + "stat");
    std::string line;
    if (!std::getline(stat_file, line)) break;
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) break;
    // The command name may itself hold spaces and parentheses, hence the search for the last one.
    // "42 (a) b) S 7" leaves "S 7": state S, parent 7.
    std::istringstream fields(line.substr(close_paren + 2));
    char state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == pid) break;
    pid = parent;
  }
  return 0;
}

bool InPrivateNetworkNamespace() { return AncestorOutsideNamespace("net") != 0; }

Error CheckDestinationAllowed(const sockaddr* addr, socklen_t len) {
  if (!GuardOn()) return {};
  if (addr == nullptr) return Error::New("dial guard: no destination");
  if (addr->sa_family == AF_UNIX) return {};
  if (IsLoopback(addr, len)) return {};
  if (InPrivateNetworkNamespace()) return {};
  return Error::New(fmt::format("dial guard: test build refuses destination {} outside loopback",
                                Describe(addr, len)));
}

}  // namespace norvale::platform
