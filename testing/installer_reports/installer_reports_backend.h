// The attribution back end's "/v1/installer-reports" for tests: answers each
// report from a script (a status with an optional "Retry-After", or a
// connection dropped without an answer) and records what arrived, stamped
// with the steady time of the clock the test runs on, so a test can tell how
// long a client waited between attempts without timing anything itself.
//
//   InstallerReportsBackend backend(&clock);
//   backend.Script({{.status = 503, .retry_after = "2"}, {.status = 200}});
//   ... send to backend.Origin() ...
//   EXPECT_EQ(backend.Received()[1].at - backend.Received()[0].at, 2s);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "testing/https/test_server.h"

namespace norvale::testing {

struct ScriptedReport {
  int status = 200;
  std::string retry_after;  // sent when not empty
  bool drop = false;        // close the connection without an answer
};

struct ReceivedReport {
  std::string method;
  std::string content_type;
  std::string body;
  SteadyTime at;  // the clock's steady time when it arrived
};

class InstallerReportsBackend {
 public:
  // `clock` stamps each arrival (the system clock when null); it must
  // outlive the backend.
  explicit InstallerReportsBackend(const Clock* clock = nullptr, TestServerOptions options = {});
  ~InstallerReportsBackend();

  // The n-th report gets the n-th answer, every later one the last; 200
  // without a script.
  void Script(std::vector<ScriptedReport> answers);

  std::string Origin() const { return server_->Origin(); }
  const std::string& ca_pem() const { return server_->ca_pem(); }
  TestServer& server() { return *server_; }

  std::vector<ReceivedReport> Received() const;

 private:
  struct State {
    std::mutex mu;
    std::vector<ScriptedReport> script;
    std::vector<ReceivedReport> received;
  };
  const Clock* clock_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<TestServer> server_;
};

}  // namespace norvale::testing
