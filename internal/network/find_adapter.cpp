// Adapter lookup by friendly name (see find_adapter.h).
#include "internal/network/find_adapter.h"

#include "internal/network/equal_fold.h"
#include "internal/network/errors.h"

namespace norvale::network {

Result<FoundAdapter> FindAdapter(iphelper::IpHelper& ip, std::string_view name) {
  auto adapters = ip.AdapterNames();
  // A failed listing is kept apart from a missing adapter, so callers do not take one for the
  // other.
  if (!adapters.ok()) return Errorf("list network adapters: {}", adapters.error());
  for (const auto& a : *adapters) {
    // With several matching names the first in listing order wins. An index of 0 still counts as
    // found.
    if (EqualFold(a.friendly_name, name)) return FoundAdapter{.luid = a.luid, .index = a.index};
  }
  return ErrAdapterNotFound;
}

Result<FoundAdapter> FindAdapter(std::string_view name) { return FindAdapter(iphelper::SystemIpHelper(), name); }

}  // namespace norvale::network
