// The OpenVPN program's management interface, driven over its line protocol:
// the connection loop (30 s of 500 ms tries, 150 ms apart, each connection
// checked to lead to the program itself before a byte is written), the
// dialogue that turns the program's notifications into the attempt's outcome
// and its status updates, and the stop of the program (SIGTERM through the
// interface, then a kill). Every wait runs on the context's clock.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/vpn/openvpn/management.h"
#include "internal/vpn/openvpn/management_conn.h"
#include "internal/vpn/openvpn/management_lines.h"

namespace norvale::vpn::openvpn {

struct ManagementOptions {
  // Empty when the connection on `fd` leads to process `program`.
  std::function<Error(int fd, pid_t program)> ownerCheck;  // unset: CheckManagementOwner
};

class OpenVPNManagement final : public Management {
 public:
  explicit OpenVPNManagement(ManagementOptions options = {});
  ~OpenVPNManagement() override;

  Error Run(const Context& ctx, const ManagementSession& session) override;
  bool Stop(const ManagementSession& session) override;

  // The dialogue over an open connection; always returns the reason it ended.
  Error runOpenVPNManagement(const Context& ctx, std::shared_ptr<ManagementConn> conn, const std::string& password,
                             ExitQueue& exits, const std::function<Error()>& connected,
                             const controller::ProgressFunc& update, const catalogue::Server& server);

 private:
  void CloseConnection();

  ManagementOptions options_;
  Clock* clock_ = &SystemClock();
  std::shared_ptr<ManagementConn> conn_;
  std::function<void()> wake_reader_;  // wakes a reader blocked on a full line queue
  std::thread reader_;
};

// A ">BYTECOUNT:" figure: a signed 64-bit decimal; 0 when it is not a
// number, the nearest limit when it is beyond the range.
std::int64_t ParseByteCount(std::string_view field);

}  // namespace norvale::vpn::openvpn
