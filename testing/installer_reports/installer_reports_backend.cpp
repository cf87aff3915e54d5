/*
 * Runs a test server with one handler that records each report and answers it from a script. The
 * handler and the accessors share one State under its mutex, and the number of reports already
 * recorded picks the next answer.
 */
#include "testing/installer_reports/installer_reports_backend.h"

namespace norvale::testing {

InstallerReportsBackend::InstallerReportsBackend(const Clock* clock, TestServerOptions options)
    : clock_(clock ? clock : &SystemClock()), server_(TestServer::Start(std::move(options))) {
  server_->Handle("/v1/installer-reports", [state = state_, clock = clock_](const RecordedRequest& req,
                                                                             ResponseWriter& w) {
    ScriptedReport answer;
    {
      std::lock_guard lock(state->mu);
      const std::size_t n = state->received.size();
      state->received.push_back(
          ReceivedReport{req.method, req.headers.Get("Content-Type"), req.body, clock->Steady()});
      // n is the count before this report: with two answers the third report has n = 2 and gets
      // index min(2, 1) = 1, the last. Script does not clear received, so a longer script set
      // after two reports starts at its third answer.
      if (!state->script.empty()) answer = state->script[std::min(n, state->script.size() - 1)];
    }
    if (answer.drop) {
      w.CloseConnection();
      w.WriteRaw("");
      return;
    }
    Header headers{{"Content-Type", "application/json"}};
    if (!answer.retry_after.empty()) headers.Add("Retry-After", answer.retry_after);
    const std::string body = "{}";
    w.WriteHead(answer.status, headers, body.size());
    w.Write(body);
  });
}

InstallerReportsBackend::~InstallerReportsBackend() { server_->Stop(); }

void InstallerReportsBackend::Script(std::vector<ScriptedReport> answers) {
  std::lock_guard lock(state_->mu);
  state_->script = std::move(answers);
}

std::vector<ReceivedReport> InstallerReportsBackend::Received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

}  // namespace norvale::testing
