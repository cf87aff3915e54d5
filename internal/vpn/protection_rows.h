// The rows of the full protection set, one function per row, in the order
// they are added. Each row adds one filter per layer it lists; a counter that
// starts at 0 gives every filter built its key, so the keys of later rows
// shift when a row adds fewer filters.
//
// | row            | layers                         | action | weight |
// | loopback       | v4/v6 connect, v4/v6 accept    | permit | 1000   |
// | IPv6           | v6 connect, v6 accept          | block  | 1      |
// | tunnel adapter | v4 connect, v4 accept (LUID≠0) | permit | 500    |
// | own programs   | v4 connect, v4 accept per file | permit | 600    |
// | DNS            | v4 connect, v4 accept          | block  | 100    |
// | DHCP           | v4 connect, v4 accept          | permit | 300    |
// | block all      | v4 connect, v4 accept          | block  | 1      |
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/error.h"
#include "internal/vpn/security_descriptor.h"
#include "platform/wfp/engine.h"

namespace norvale::vpn {

// Adds filters of the set in one open transaction, numbering their keys.
class FilterSetBuilder {
 public:
  explicit FilterSetBuilder(platform::wfp::WfpEngineHandle engine) : engine_(engine) {}

  // One filter per layer, in the given order; "add filter" on failure.
  Error Add(std::initializer_list<platform::wfp::Guid> layers, std::uint32_t action, std::uint64_t weight,
            std::span<const platform::wfp::WfpCondition> conditions);

  platform::wfp::WfpEngineHandle engine() const { return engine_; }
  int next_key() const { return next_key_; }

 private:
  platform::wfp::WfpEngineHandle engine_;
  int next_key_ = 0;
};

Error addLoopbackFilters(FilterSetBuilder& set);
Error addIPv6BlockFilters(FilterSetBuilder& set);
// `luid` must stay valid until the filters are added; nothing for LUID 0.
Error addTunnelAdapterFilters(FilterSetBuilder& set, const std::uint64_t& luid);
// Two filters for each of the service program, the network helper and
// OpenVPN that exists.
Error addOwnProgramFilters(FilterSetBuilder& set, const WfpSecurityDescriptor& privileged);
Error addDnsBlockFilters(FilterSetBuilder& set);
Error addDhcpFilters(FilterSetBuilder& set);
Error addBlockAllFilters(FilterSetBuilder& set);

}  // namespace norvale::vpn
