// How a starting service squares its saved state with the boot and version it
// runs under, which restore trigger that gives the controller, and how the end
// of the previous run is classified from the crash output and the run marker.
#pragma once

#include <string>
#include <string_view>

#include "internal/service/store/persistent.h"

namespace norvale::service {

struct Reconciled {
  store::Persistent state;
  bool boot_changed = false;    // the service's own boot check
  bool version_changed = false;
  bool save = false;            // anything the state file records changed
  // "boot", "app_update" or "system".
  std::string RestoreTrigger() const;
};

// Reconciles `loaded` with the boot `boot_id` and version `version`.
Reconciled reconcileStart(const store::Persistent& loaded, std::string_view boot_id, std::string_view version);

// "crash", "killed", "reboot", or empty for a clean end.
std::string uncleanEndCause(bool crashed, bool marker_existed, std::string_view marker, std::string_view boot_id);

}  // namespace norvale::service
