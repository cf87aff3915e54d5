/*
 * Queries and starts the service by sending requests to a running manager. Every public call first
 * connects, then opens the service with the caller's rights, and only then sends its query or
 * start. The first step that fails ends the call with its error.
 */
#include "ui/bridge/scm_service_control.h"

#include "platform/scm/client.h"
#include "platform/scm/codes.h"

namespace norvale::ui {
namespace scm = platform::scm;

namespace {

Result<scm::Reply> Call(const std::string& root, scm::Request request) {
  auto reply = scm::CallRunningManager(root, request);
  if (!reply.ok()) return reply.error();
  // A reply can arrive and still carry a refusal, so a nonzero code becomes an error here and
  // callers test only the result.
  if (reply->code != 0) return scm::ScmError(reply->code);
  return reply;
}

}  // namespace

Error ScmServiceControl::Open(std::uint32_t access) const {
  NV_RETURN_IF_ERROR(Call(root_, {.op = scm::kOpConnect, .access = kScManagerConnect}).error());
  return Call(root_, {.op = scm::kOpOpen, .name = kServiceName, .access = access}).error();
}

Result<ServiceState> ScmServiceControl::QueryStatus(std::uint32_t access) {
  NV_RETURN_IF_ERROR(Open(access));
  auto reply = Call(root_, {.op = scm::kOpQueryStatus, .name = kServiceName});
  if (!reply.ok()) return reply.error();
  const scm::ServiceStatus status = reply->status.value_or(scm::ServiceStatus{});
  return ServiceState{.state = status.state, .process_id = status.process_id};
}

Error ScmServiceControl::Start(std::uint32_t access) {
  NV_RETURN_IF_ERROR(Open(access));
  return Call(root_, {.op = scm::kOpStart, .name = kServiceName}).error();
}

}  // namespace norvale::ui
