// The program's side of a server attempt once it runs: connecting to its
// management interface and the dialogue until the tunnel ends, then the stop
// of the program. One object per started program; the attempt calls Run once
// and Stop once, in that order.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/service/catalogue/server.h"
#include "internal/service/controller/engine.h"
#include "internal/vpn/openvpn/exit_queue.h"
#include "internal/vpn/openvpn/timing.h"

namespace norvale::vpn::openvpn {

// What the attempt hands to the management side.
struct ManagementSession {
  int port = 0;
  std::string password;
  ExitQueue* exits = nullptr;          // the program's end arrives here
  std::function<Error()> kill;         // kills the program
  std::function<pid_t()> program_pid;  // the program's process id (-1 when unknown)
  Timing* timing = nullptr;
  controller::ProgressFunc update;
  const catalogue::Server* server = nullptr;
  std::function<Error()> connected;  // the connected callback, run once per attempt
};

class Management {
 public:
  virtual ~Management() = default;
  // Connects and runs the dialogue; always returns the reason the tunnel ended.
  virtual Error Run(const Context& ctx, const ManagementSession& session) = 0;
  // Stops the program; false when it did not end.
  virtual bool Stop(const ManagementSession& session) = 0;
};

using NewManagement = std::function<std::unique_ptr<Management>()>;

}  // namespace norvale::vpn::openvpn
