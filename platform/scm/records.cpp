/*
 * Gives the JSON member names of the manager's records and merges partial configuration changes.
 * One description serves both writing and reading, so a changed name affects the stored database
 * as well as the messages. Nested records, such as the actions in FailureActions, go through their
 * own overload.
 */
#include "platform/scm/records.h"

namespace norvale::platform::scm {

void DescribeJson(json::Members& m, ServiceConfig& c) {
  m.Field("serviceType", c.service_type);
  m.Field("startType", c.start_type);
  m.Field("errorControl", c.error_control);
  m.Field("binaryPath", c.binary_path);
  m.Field("loadOrderGroup", c.load_order_group);
  m.Field("dependencies", c.dependencies);
  m.Field("serviceStartName", c.service_start_name);
  m.Field("displayName", c.display_name);
  m.Field("description", c.description);
  m.Field("sidType", c.sid_type);
  m.Field("delayedAutoStart", c.delayed_auto_start);
}

// Sets each optional even where the value is empty or zero, so applying the result also clears: an
// empty description in `c` empties the target's.
ConfigChange ConfigChange::All(const ServiceConfig& c) {
  return ConfigChange{.service_type = c.service_type,
                      .start_type = c.start_type,
                      .error_control = c.error_control,
                      .binary_path = c.binary_path,
                      .load_order_group = c.load_order_group,
                      .dependencies = c.dependencies,
                      .display_name = c.display_name,
                      .description = c.description,
                      .sid_type = c.sid_type,
                      .delayed_auto_start = c.delayed_auto_start};
}

// Tests whether a member is set, not what it holds: a set `false` turns delayed start off, and a
// set but empty dependency list removes the dependencies. Values aren't checked here; HandleLocked
// turns down an empty program path afterwards.
void ConfigChange::ApplyTo(ServiceConfig& c) const {
  if (service_type) c.service_type = *service_type;
  if (start_type) c.start_type = *start_type;
  if (error_control) c.error_control = *error_control;
  if (binary_path) c.binary_path = *binary_path;
  if (load_order_group) c.load_order_group = *load_order_group;
  if (dependencies) c.dependencies = *dependencies;
  if (display_name) c.display_name = *display_name;
  if (description) c.description = *description;
  if (sid_type) c.sid_type = *sid_type;
  if (delayed_auto_start) c.delayed_auto_start = *delayed_auto_start;
}

// Unset means "keep the service's value", so unset members are left out rather than written as a
// value that ApplyTo would copy.
void DescribeJson(json::Members& m, ConfigChange& c) {
  m.Field("serviceType", c.service_type, json::kOmitEmpty);
  m.Field("startType", c.start_type, json::kOmitEmpty);
  m.Field("errorControl", c.error_control, json::kOmitEmpty);
  m.Field("binaryPath", c.binary_path, json::kOmitEmpty);
  m.Field("loadOrderGroup", c.load_order_group, json::kOmitEmpty);
  m.Field("dependencies", c.dependencies, json::kOmitEmpty);
  m.Field("displayName", c.display_name, json::kOmitEmpty);
  m.Field("description", c.description, json::kOmitEmpty);
  m.Field("sidType", c.sid_type, json::kOmitEmpty);
  m.Field("delayedAutoStart", c.delayed_auto_start, json::kOmitEmpty);
}

void DescribeJson(json::Members& m, FailureAction& a) {
  // The delay is in milliseconds but the reset period below is in seconds: 5000 here is as long as
  // 5 there.
  m.Field("type", a.type);
  m.Field("delayMs", a.delay_ms);
}

void DescribeJson(json::Members& m, FailureActions& f) {
  m.Field("resetPeriodS", f.reset_period_s);
  // Order matters: FailureCounter::Next picks an action by its position.
  m.Field("actions", f.actions);
}

// Used both for a service's report, where it is the whole message, and for the status nested in a
// ControlMessage.
void DescribeJson(json::Members& m, ServiceStatus& s) {
  m.Field("state", s.state);
  m.Field("controlsAccepted", s.controls_accepted);
  m.Field("win32ExitCode", s.win32_exit_code);
  m.Field("serviceExitCode", s.service_exit_code);
  m.Field("waitHintMs", s.wait_hint_ms);
  m.Field("processId", s.process_id);
}

void DescribeJson(json::Members& m, Ace& a) {
  m.Field("type", a.type);
  m.Field("sid", a.sid);
  m.Field("mask", a.mask);
  m.Field("inherited", a.inherited);
}

void DescribeJson(json::Members& m, SecurityDescriptor& d) {
  m.Field("owner", d.owner);
  m.Field("group", d.group);
  // Having no list and having a null list can both leave `dacl` unset; this flag tells them apart.
  m.Field("daclPresent", d.dacl_present);
  m.Field("dacl", d.dacl);
}

}  // namespace norvale::platform::scm
