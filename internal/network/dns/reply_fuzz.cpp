// Fuzzes the DNS reply reader: replies come from the network, so no input may
// crash it, read out of bounds or loop.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/network/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> msg(data, size);
  std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  (void)norvale::network::dns::ParseReply(msg, id, "a.io");
  return 0;
}
