// The controller's status as the pipe returns it. Every member is always
// written, in this order; "connectedAt" is null while not connected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "internal/service/store/persistent.h"

namespace norvale::controller {

// Status states the controller itself sets; an engine may report others.
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kReconnecting = "reconnecting";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kDisconnecting = "disconnecting";
inline constexpr const char* kErrorState = "error";

struct Snapshot {
  store::Settings settings;  // written at the top level
  std::string state = kDisconnected;
  std::string mode;
  std::string server_id;
  bool setup_complete = false;
  bool desired_connected = false;
  std::string protocol;
  std::string country_code;
  std::string country_name;
  std::string server_name;
  std::string session_id;
  std::optional<std::int64_t> connected_at;  // Unix milliseconds
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::string error;
};

void DescribeJson(json::Members& m, Snapshot& s);

}  // namespace norvale::controller
