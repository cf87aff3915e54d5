// The two packet pumps of an established CONNECT-IP connection: outbound from
// the device to the tunnel, inbound from the tunnel to the device. Each runs on
// a thread of its own and holds shares of everything it touches, so a pump
// parked in a device read that outlives the session's teardown stays safe;
// the teardown stops waiting for it after a grace period.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "orvik/internal/connectip/ip_connection.h"
#include "orvik/internal/tunnel/net_buffer.h"
#include "orvik/internal/tunnel/tunnel_device.h"

namespace norvale::orvik::tunnel {

// The first errors the pumps report, two places, never blocking a pump.
class PumpReports {
 public:
  void Report(Error err);
  // Waits until a report arrives or `ctx` ends; the first report or empty.
  Error WaitFirst(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Error> errs_;  // at most two
};

// What both pumps of one connection share.
struct PumpShared {
  Context conn_ctx;  // the connection context
  std::shared_ptr<connectip::IpConnection> ip;
  std::shared_ptr<TunnelDevice> device;
  std::shared_ptr<NetBuffer> buffers;
  std::shared_ptr<std::mutex> read_mu;  // serialises device reads across connections
  std::shared_ptr<PumpReports> reports;
  // Set once both pumps have returned.
  std::shared_ptr<Event> finished;
  std::shared_ptr<std::atomic<int>> running;
};

void RunOutboundPump(const PumpShared& s);
void RunInboundPump(const PumpShared& s);

}  // namespace norvale::orvik::tunnel
