// The probe program: "probe <tcp|udp|icmp> <address> <port>" exits 0 when the
// flow passed, 1 when the firewall blocked it, 2 on any other failure. The
// enforcement test copies it to the network helper's path.
#include <cstdlib>
#include <string>

#include "internal/vpn/enforcement_probe.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  return norvale::vpn::testing::Probe(argv[1], argv[2], std::atoi(argv[3]));
}
