/*
 * Compares the saved state with the current boot and version, and sorts the previous run's end
 * into a cause. The reconciliation changes a copy, so the loaded state stays intact for the
 * comparisons that decide the flags and whether to save.
 */
#include "internal/service/run/reconcile.h"

namespace norvale::service {

// A boot change wins over a version change: a reboot that also brought an update gives "boot".
std::string Reconciled::RestoreTrigger() const {
  if (boot_changed) return "boot";
  if (version_changed) return "app_update";
  return "system";
}

Reconciled reconcileStart(const store::Persistent& loaded, std::string_view boot_id, std::string_view version) {
  Reconciled r{.state = loaded};
  const bool boot_moved = loaded.boot_id != boot_id;
  r.state.ReconcileBoot(boot_id);
  // The boot recorded by the service itself decides when there is one. With boot_id "b1" but
  // service_boot "b0", a start in "b1" still counts as a new boot, although boot_id already
  // matches.
  r.boot_changed = loaded.service_boot.empty() ? boot_moved : loaded.service_boot != boot_id;
  // An empty saved version, as on a first start, does not count as an update.
  r.version_changed = !loaded.version.empty() && loaded.version != version;
  r.state.service_boot = std::string(boot_id);
  r.state.version = std::string(version);
  r.save = r.state.boot_id != loaded.boot_id || r.state.desired_connected != loaded.desired_connected ||
           r.state.service_boot != loaded.service_boot || r.state.version != loaded.version;
  return r;
}

// Crash output wins over the marker. A leftover marker that names the current boot means the run
// died within this boot; any other content means the machine restarted under it.
std::string uncleanEndCause(bool crashed, bool marker_existed, std::string_view marker, std::string_view boot_id) {
  if (crashed) return "crash";
  if (!marker_existed) return "";
  return marker == boot_id ? "killed" : "reboot";
}

}  // namespace norvale::service
