// The three protection operations (see protection.h), built on
// firewallTransaction and the rows of protection_rows.h.
#include "internal/vpn/protection.h"

#include "internal/vpn/firewall_transaction.h"
#include "internal/vpn/protection_identities.h"
#include "internal/vpn/protection_rows.h"
#include "internal/vpn/security_descriptor.h"
#include "internal/vpn/wfp_error.h"

namespace norvale::vpn {

namespace wfp = platform::wfp;

// Installs, clears and removes the filter set by passing a callback to firewallTransaction.
// Installation adds the rows in a fixed order, which decides the filter keys, and the first
// failing row ends the callback with its error. The descriptor and the LUID are locals that the
// callback uses by reference.
Error ApplyProtection(std::uint64_t luid) {
  // Nothing is opened before the descriptor exists.
  auto privileged = newPrivilegedUserSecurityDescriptor();
  if (!privileged.ok()) return privileged.error();
  return firewallTransaction([&](wfp::WfpEngineHandle engine) -> Error {
    FilterSetBuilder set(engine);
    NV_RETURN_IF_ERROR(addLoopbackFilters(set));
    NV_RETURN_IF_ERROR(addIPv6BlockFilters(set));
    NV_RETURN_IF_ERROR(addTunnelAdapterFilters(set, luid));
    NV_RETURN_IF_ERROR(addOwnProgramFilters(set, *privileged));
    NV_RETURN_IF_ERROR(addDnsBlockFilters(set));
    NV_RETURN_IF_ERROR(addDhcpFilters(set));
    return addBlockAllFilters(set);
  });
}

Error ClearProtection() {
  // The callback adds nothing, so the transaction leaves no protection filters behind.
  return firewallTransaction([](wfp::WfpEngineHandle) { return Error(); });
}

Error RemoveProtection() {
  // The filters go first because WFP refuses to delete a sublayer that filters still refer to.
  if (auto err = ClearProtection()) return err;
  wfp::WfpEngineHandle engine = nullptr;
  if (auto err = openFilterEngine(&engine)) return err;
  auto code = wfp::FwpmSubLayerDeleteByKey0(engine, &kSublayerKey);
  wfp::FwpmEngineClose0(engine);
  // Already gone counts as success, so removal can be repeated.
  if (code == wfp::FWP_E_SUBLAYER_NOT_FOUND) return {};
  return wfpError("remove sublayer", code);
}

}  // namespace norvale::vpn
