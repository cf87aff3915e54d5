/*
 * Makes one request over a fresh pipe connection and decodes the one reply. PipeCall dials, lets
 * verifyServicePipe compare the process at the far end with the service manager's answer, and
 * writes nothing until they agree. The reply line is then read into CallReply, whose members
 * decide between an error and a snapshot.
 */
#include "internal/service/pipe/pipe_call.h"

#include <optional>

#include "base/json.h"
#include "internal/service/pipe/codes.h"
#include "internal/service/pipe/framing.h"
#include "internal/service/pipe/message.h"

namespace norvale::service::pipe {
namespace {

// Covers the write and the read together, but not the dial or the process check before them.
constexpr std::chrono::seconds kCallLimit{10};

// The reply as the health check reads it: version and id are not checked.
struct CallReply {
  std::optional<controller::Snapshot> result;
  std::optional<ResponseError> error;
};
void DescribeJson(json::Members& m, CallReply& r) {
  m.Field("result", r.result);
  m.Field("error", r.error);
}

}  // namespace

Error verifyServicePipe(const platform::PipeConn& conn, ServiceStatusQuery& services) {
  auto server = conn.PeerPid();
  if (!server.ok()) return server.error();
  auto status = services.QueryServiceStatus(kServiceName);
  if (!status.ok()) return status.error();
  // A matching process is still refused in a state other than running, and a process id of 0 never
  // passes, whatever the peer reports.
  if (status->state == platform::scm::kStateRunning && status->process_id != 0 && status->process_id == *server) return {};
  return Error::New(std::string(kTextNotServicePipe));
}

Result<controller::Snapshot> PipeCall(const Context& ctx, std::string_view method, std::string_view root,
                          ServiceStatusQuery& services) {
  auto conn = platform::DialPipe(root, kPipeName);
  if (!conn.ok()) return conn.error();
  NV_RETURN_IF_ERROR(verifyServicePipe(*conn, services));

  auto [limited, cancel] = WithTimeout(ctx, kCallLimit);
  ScopedCancel release(cancel);
  // Built by the JSON writer: a quoted method name must be JSON, not Go's %q.
  Request request{.version = 1, .id = "health", .method = std::string(method), .params = json::RawJson{"{}"}};
  NV_RETURN_IF_ERROR(writeMessage(limited, *conn, json::Write(request)));
  auto line = readMessage(limited, *conn);
  if (!line.ok()) return line.error();

  CallReply reply;
  NV_RETURN_IF_ERROR(json::Read(*line, reply));
  // An error wins even when a result came with it.
  if (reply.error) return Error::New(reply.error->message);
  // A reply with neither member counts as success and yields a default Snapshot.
  return reply.result.value_or(controller::Snapshot{});
}

}  // namespace norvale::service::pipe
