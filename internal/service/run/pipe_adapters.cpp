#include "internal/service/run/pipe_adapters.h"

namespace norvale::service {

const Error ErrNotWired = Error::Sentinel("not available in this build");

namespace {
pipe::Settings ToPipe(const store::Settings& s) {
  return {.auto_connect = s.auto_connect, .kill_switch = s.kill_switch, .app_bypass = s.app_bypass};
}
pipe::Intent ToPipe(const store::Intent& i) {
  return {.mode = i.mode, .country_code = i.country_code, .server_id = i.server_id, .protocol = i.protocol};
}
}  // namespace

pipe::Snapshot pipeController::Snapshot() {
  const controller::Snapshot s = c_.Snapshot();
  return pipe::Snapshot{.settings = ToPipe(s.settings),
                        .state = s.state,
                        .mode = s.mode,
                        .server_id = s.server_id,
                        .setup_complete = s.setup_complete,
                        .desired_connected = s.desired_connected,
                        .protocol = s.protocol,
                        .country_code = s.country_code,
                        .country_name = s.country_name,
                        .server_name = s.server_name,
                        .session_id = s.session_id,
                        .connected_at = s.connected_at,
                        .bytes_in = s.bytes_in,
                        .bytes_out = s.bytes_out,
                        .error = s.error};
}

pipe::Persistent pipeController::Persistent() {
  const store::Persistent p = c_.Persistent();
  return pipe::Persistent{.settings = ToPipe(p.settings),
                          .setup_complete = p.setup_complete,
                          .desired_connected = p.desired_connected,
                          .intent = ToPipe(p.intent),
                          .boot_id = p.boot_id,
                          .version = p.version,
                          .service_boot = p.service_boot,
                          .config = p.config};
}

Error pipeController::Connect(const pipe::Intent& i) {
  return c_.Connect(
      store::Intent{.mode = i.mode, .country_code = i.country_code, .server_id = i.server_id, .protocol = i.protocol});
}

}  // namespace norvale::service
