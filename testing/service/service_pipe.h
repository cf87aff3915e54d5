// Test-side access to a service running under a platform root: one request on
// its pipe as a raw line, the "status" result, and the process the service
// manager reports for it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/json_value.h"
#include "platform/scm/client.h"

namespace norvale::testing::service {

// One request on the service's pipe; the answer line, or "" when none came.
inline std::string PipeCall(const std::string& root, const std::string& method, const std::string& params = "{}") {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (root + "/pipe/Norvale.Service.v1").c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "{\"version\":1,\"id\":\"t\",\"method\":\"" + method + "\",\"params\":" + params + "}\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  ::close(fd);
  return line;
}

// The "result" of a "status" request; null when there was none.
inline json::Value Status(const std::string& root) {
  auto answer = json::Parse(PipeCall(root, "status"));
  if (!answer.ok() || !answer->is_object() || !answer->contains("result")) return nullptr;
  return (*answer)["result"];
}

// The status's "state"; "" when there was none.
inline std::string State(const std::string& root) {
  json::Value s = Status(root);
  return s.is_object() ? s.value("state", "") : "";
}

// The running service's process id as the service manager reports it; 0 when
// it is not running.
inline std::int64_t ProcessId(const std::string& root) {
  auto m = platform::scm::ServiceManager::Connect(root, 1);
  if (!m.ok()) return 0;
  auto s = m->OpenService("NorvaleService", 4);
  if (!s.ok()) return 0;
  auto st = s->QueryStatus();
  return st.ok() && st->state == 4 ? st->process_id : 0;
}

}  // namespace norvale::testing::service
