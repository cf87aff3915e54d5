// Finding an adapter by its friendly name, as the engine finds the product's
// tunnel adapters and the tunnel transport finds the interface to pin to.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "platform/iphelper/ip_helper.h"

namespace norvale::network {

struct FoundAdapter {
  iphelper::Luid luid = 0;
  std::uint32_t index = 0;  // 0: the adapter has no IPv4 interface yet
};

// The first adapter whose friendly name equals `name` ignoring case.
// ErrAdapterNotFound when there is none; "list network adapters: %w" when the
// adapters cannot be listed.
Result<FoundAdapter> FindAdapter(std::string_view name);
Result<FoundAdapter> FindAdapter(iphelper::IpHelper& ip, std::string_view name);

}  // namespace norvale::network
