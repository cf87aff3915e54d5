// The saved state of the service (`Persistent`): the user's switches, whether
// set-up is done and a connection is wanted, what to connect to, the boot and
// version marks that decide how a connection is restored, and the cached remote
// configuration. Kept as "state.json" in the data directory.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace norvale::store {

// The user's three switches.
struct Settings {
  bool auto_connect = true;  // connect once set-up completes; keep a wanted connection across reboots
  bool kill_switch = false;  // block the machine's other traffic while no tunnel is up
  bool app_bypass = true;    // send the service's own requests past the tunnel
};

// What to connect to.
struct Intent {
  std::string mode = "fastest";  // "fastest" or "country" once saved
  std::string country_code;      // two upper-case letters with mode "country"
  std::string server_id;
  std::string protocol;  // "masque" or "openvpn": the protocol that last connected
};

// The cached remote configuration: member name to JSON value, types kept.
using RemoteConfig = std::map<std::string, json::Value>;

struct Persistent {
  Settings settings;
  bool setup_complete = false;
  bool desired_connected = false;
  Intent intent;
  std::string boot_id;       // boot identity the state was last reconciled under
  std::string version;       // service version that last started with this state
  std::string service_boot;  // boot identity the service last started under
  RemoteConfig config;

  // Moves the state to the boot `boot_id`: on a new boot a wanted connection is
  // kept only with automatic connection on. True when anything changed (the
  // caller saves).
  bool ReconcileBoot(std::string_view boot_id);
};

void DescribeJson(json::Members& m, Settings& s);
void DescribeJson(json::Members& m, Intent& i);
void DescribeJson(json::Members& m, Persistent& p);

// "state.json" is at most this long.
inline constexpr std::size_t kStateLimit = 2 << 20;  // the cached configuration alone may approach 1 MiB

// Reads a state document over the defaults: unknown members are ignored,
// missing ones keep their defaults, a member of the wrong type fails. The error
// never quotes the document.
Result<Persistent> DecodePersistent(std::string_view doc);
// Compact JSON in member order, empty members left out, configuration keys ascending.
std::string EncodePersistent(const Persistent& p);

}  // namespace norvale::store
