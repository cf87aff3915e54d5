// The service manager's records: a service's configuration, its failure
// actions, its status and its security descriptor. The same records are kept in
// the manager's database and carried between the manager and its callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/scm/codes.h"

namespace norvale::platform::scm {

struct ServiceConfig {
  std::uint32_t service_type = kServiceOwnProcess;
  std::uint32_t start_type = kStartDemand;
  std::uint32_t error_control = kErrorControlNormal;
  // The program's command line: the program path, quoted when it holds spaces,
  // then any arguments.
  std::string binary_path;
  std::string load_order_group;
  std::vector<std::string> dependencies;
  std::string service_start_name = "LocalSystem";
  std::string display_name;
  std::string description;
  std::uint32_t sid_type = 0;
  bool delayed_auto_start = false;
  bool operator==(const ServiceConfig&) const = default;
};

// A change of configuration: members that are set replace the service's;
// the account is never changed.
struct ConfigChange {
  std::optional<std::uint32_t> service_type;
  std::optional<std::uint32_t> start_type;
  std::optional<std::uint32_t> error_control;
  std::optional<std::string> binary_path;
  std::optional<std::string> load_order_group;
  std::optional<std::vector<std::string>> dependencies;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::uint32_t> sid_type;
  std::optional<bool> delayed_auto_start;

  // Every member of `c` but the account.
  static ConfigChange All(const ServiceConfig& c);
  void ApplyTo(ServiceConfig& c) const;
};

// One recovery action: restart (kActionRestart) or nothing, after a delay.
struct FailureAction {
  std::uint32_t type = kActionNone;
  std::uint32_t delay_ms = 0;
  bool operator==(const FailureAction&) const = default;
};

struct FailureActions {
  // Seconds without a failure after which the failure count starts again.
  std::uint32_t reset_period_s = 0;
  std::vector<FailureAction> actions;
  bool operator==(const FailureActions&) const = default;
};

struct ServiceStatus {
  std::uint32_t state = kStateStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t wait_hint_ms = 0;
  std::int64_t process_id = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// Well-known principals, by their SID strings.
inline constexpr const char* kSidSystem = "S-1-5-18";
inline constexpr const char* kSidAdministrators = "S-1-5-32-544";
inline constexpr const char* kSidInteractive = "S-1-5-4";
inline constexpr const char* kSidAuthenticatedUsers = "S-1-5-11";
inline constexpr const char* kSidEveryone = "S-1-1-0";

inline constexpr std::uint32_t kAceAllow = 0;
inline constexpr std::uint32_t kAceDeny = 1;

// One access-control entry.
struct Ace {
  std::uint32_t type = kAceAllow;
  std::string sid;
  std::uint32_t mask = 0;
  bool inherited = false;
  bool operator==(const Ace&) const = default;
};

// A security descriptor's owner, group and discretionary access list. A
// descriptor may carry no list at all (`dacl_present` false), a null list that
// lets everyone in (present, `dacl` empty optional), or a list of entries.
struct SecurityDescriptor {
  std::string owner = kSidSystem;
  std::string group = kSidSystem;
  bool dacl_present = true;
  std::optional<std::vector<Ace>> dacl;
  bool operator==(const SecurityDescriptor&) const = default;
};

void DescribeJson(json::Members& m, ServiceConfig& c);
void DescribeJson(json::Members& m, ConfigChange& c);
void DescribeJson(json::Members& m, FailureAction& a);
void DescribeJson(json::Members& m, FailureActions& f);
void DescribeJson(json::Members& m, ServiceStatus& s);
void DescribeJson(json::Members& m, Ace& a);
void DescribeJson(json::Members& m, SecurityDescriptor& d);

}  // namespace norvale::platform::scm
