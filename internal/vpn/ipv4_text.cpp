/*
 * Parses the text into an address and prints it back, so equal addresses come out as equal
 * strings.
 */
#include "internal/vpn/ipv4_text.h"

#include <arpa/inet.h>

namespace norvale::vpn {

std::string CanonicalIPv4(std::string_view text) {
  in_addr a{};
  if (text.size() >= INET_ADDRSTRLEN || inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return {};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace norvale::vpn
