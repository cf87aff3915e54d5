// The saved state the VPN tests hand the engine: setup finished, a remote
// configuration present, and the kill switch and the wish to be connected as
// the test gives them.
#pragma once

#include "internal/service/store/persistent.h"

namespace norvale::vpn::testing {

inline store::Persistent SavedState(bool kill_switch, bool wanted = true) {
  store::Persistent p;
  p.setup_complete = true;
  p.desired_connected = wanted;
  p.settings.kill_switch = kill_switch;
  p.config["a"] = true;
  return p;
}

}  // namespace norvale::vpn::testing
