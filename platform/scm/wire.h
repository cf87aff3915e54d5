// What a caller and the service manager say to each other: one request and one
// reply per connection, each a line of JSON on the manager's socket. Handles
// live on the caller's side only; every request names its service and the
// rights it uses, and the manager checks them against the access list anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/scm/records.h"

namespace norvale::platform::scm {

// The operations.
inline constexpr const char* kOpConnect = "connect";
inline constexpr const char* kOpOpen = "open";
inline constexpr const char* kOpCreate = "create";
inline constexpr const char* kOpQueryConfig = "queryConfig";
inline constexpr const char* kOpChangeConfig = "changeConfig";
inline constexpr const char* kOpQueryFailureActions = "queryFailureActions";
inline constexpr const char* kOpSetFailureActions = "setFailureActions";
inline constexpr const char* kOpSetFailureActionsFlag = "setFailureActionsFlag";
inline constexpr const char* kOpQuerySecurity = "querySecurity";
inline constexpr const char* kOpSetSecurity = "setSecurity";
inline constexpr const char* kOpQueryStatus = "queryStatus";
inline constexpr const char* kOpStart = "start";
inline constexpr const char* kOpControl = "control";
inline constexpr const char* kOpDelete = "delete";

struct Request {
  std::string op;
  std::string name;
  std::uint32_t access = 0;  // connect, open, create: the rights asked for
  std::optional<ServiceConfig> config;
  std::optional<ConfigChange> change;
  std::optional<FailureActions> failure_actions;
  bool flag = false;
  std::optional<SecurityDescriptor> security;
  std::uint32_t control = 0;
  std::uint32_t event_type = 0;
};

struct Reply {
  std::uint32_t code = 0;  // 0: success; else the platform code
  std::optional<ServiceConfig> config;
  std::optional<FailureActions> failure_actions;
  bool flag = false;
  std::optional<SecurityDescriptor> security;
  std::optional<ServiceStatus> status;
};

void DescribeJson(json::Members& m, Request& r);
void DescribeJson(json::Members& m, Reply& r);

// A request or reply line is at most this long.
inline constexpr std::size_t kMaxWireBytes = 256 * 1024;

}  // namespace norvale::platform::scm
