// The small client of the service's pipe that the health-check verb uses: one
// request to the running service, after checking that the pipe's server is that
// service's own process and not something squatting on the name.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/service/pipe/service_status.h"
#include "internal/service/controller/snapshot.h"
#include "platform/pipe/pipe_conn.h"

namespace norvale::service::pipe {

// Fails with "named pipe does not belong to the running VPN service" unless the
// service is running and its process is the one serving `conn`.
Error verifyServicePipe(const platform::PipeConn& conn, ServiceStatusQuery& services);

// Sends `method` (with empty params) to the service's pipe under the platform
// root `root` and returns the status it answers; the service's error message is
// the error. Does not wait for a busy pipe; the exchange is limited to 10 s.
Result<controller::Snapshot> PipeCall(const Context& ctx, std::string_view method, std::string_view root,
                          ServiceStatusQuery& services);

}  // namespace norvale::service::pipe
