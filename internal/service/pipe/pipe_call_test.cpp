/*
 * Runs PipeCall against a real pipe server on a background thread, with doubles behind the
 * handler. The fake service manager decides what the process check sees, while the recording
 * handler shows which request line, if any, reached the server. Client and server share this
 * process, so its own pid is the one that must match.
 */
#include "internal/service/pipe/pipe_call.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/service/pipe/codes.h"
#include "internal/service/pipe/pipe_doubles.h"
#include "internal/service/pipe/serve_pipe.h"
#include "internal/service/pipe/test_root.h"

namespace norvale::service::pipe {
namespace {

using controller::Snapshot;

using testing::TempRoot;

// Answers with fail when that is set and with status otherwise, so a case that sets both gets the
// error. The name asked for is kept in either case.
class FakeServiceManager : public ServiceStatusQuery {
 public:
  Result<platform::scm::ServiceStatus> QueryServiceStatus(std::string_view name) override {
    asked = std::string(name);
    if (fail) return fail;
    return status;
  }
  platform::scm::ServiceStatus status;
  Error fail;
  std::string asked;
};

// Records the request line and answers with the handler over the doubles.
class RecordingHandler : public RequestHandler {
 public:
  explicit RecordingHandler(Handler& inner) : inner_(inner) {}
  Response Handle(const Context& ctx, std::string_view request) override {
    // Stored before the inner handler runs, so the line is in place by the time the client has its
    // reply and the test looks at it.
    last = std::string(request);
    return inner_.Handle(ctx, request);
  }
  std::string last;

 private:
  Handler& inner_;
};

class PipeCallTest : public ::testing::Test {
 protected:
  // The snapshot is set before the server thread starts, and the wait on listening_ keeps a test
  // body from dialling too early.
  void SetUp() override {
    s.controller.snapshot = Snapshot{.state = "connected", .mode = "fastest", .session_id = "ab12", .connected_at = 42};
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    server_ = std::thread([this, ctx = ctx] { (void)servePipe(ctx, recording, root.path(), kPipeName, &listening_); });
    listening_.Wait(Context::Background());
  }
  // The server thread uses root, recording and listening_, so it has to be joined before the
  // fixture's members go away.
  void TearDown() override {
    cancel_();
    server_.join();
  }

  TempRoot root;
  testing::Services s;
  // The order of these members matters: handler is built from the doubles in s, and recording
  // holds a reference to handler.
  Handler handler{s.controller, s.provider, &s.analytics, s.configuration, s.network};
  RecordingHandler recording{handler};
  FakeServiceManager scm;

 private:
  CancelFunc cancel_;
  Event listening_;
  std::thread server_;
};

TEST_F(PipeCallTest, ChecksTheServerBeforeAsking) {
  const std::int64_t self = ::getpid();
  struct Case {
    std::string name;
    platform::scm::ServiceStatus status;
    Error fail;
    std::string want_error;  // empty: the snapshot comes back
  };
  // The refusals differ from the first case in one value each: start pending has the right pid but
  // the wrong state, while pid 0 and pid 1 fail although the state is running. In the last case
  // the manager's own error must come through unchanged.
  const Case cases[] = {
      {.name = "running service", .status = {.state = platform::scm::kStateRunning, .process_id = self}},
      {.name = "start pending", .status = {.state = platform::scm::kStateStartPending, .process_id = self}, .want_error = std::string(kTextNotServicePipe)},
      {.name = "pid 0", .status = {.state = platform::scm::kStateRunning, .process_id = 0}, .want_error = std::string(kTextNotServicePipe)},
      {.name = "foreign pid", .status = {.state = platform::scm::kStateRunning, .process_id = 1}, .want_error = std::string(kTextNotServicePipe)},
      {.name = "service manager fails", .fail = Error::Platform(1060, "The specified service does not exist as an installed service."),
       .want_error = "The specified service does not exist as an installed service."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves its request line behind, which would otherwise fail the next case's
    // check that nothing was sent.
    recording.last.clear();
    scm.status = c.status;
    scm.fail = c.fail;
    auto got = PipeCall(Context::Background(), "status", root.path(), scm);
    EXPECT_EQ(scm.asked, kServiceName);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      // Comparing the written JSON covers all the members Snapshot writes, after a full trip
      // through the server's encoder and the client's decoder.
      EXPECT_EQ(json::Write(*got), json::Write(s.controller.snapshot));
      EXPECT_EQ(recording.last, R"({"version":1,"id":"health","method":"status","params":{}})");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_error);
      EXPECT_EQ(recording.last, "") << "nothing is sent to a pipe that failed the check";
    }
  }
}

TEST_F(PipeCallTest, ReportsTheServicesError) {
  scm.status = {.state = platform::scm::kStateRunning, .process_id = ::getpid()};
  // The method name is written as JSON, not with Go's %q escapes.
  auto got = PipeCall(Context::Background(), "st\x01\"atus", root.path(), scm);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), R"(unknown method "st\x01\"atus")");
  EXPECT_EQ(recording.last, R"({"version":1,"id":"health","method":"st\u0001\"atus","params":{}})");

  // No server runs under this second root, so the dial itself fails and the process check is never
  // reached.
  TempRoot empty;
  auto missing = PipeCall(Context::Background(), "status", empty.path(), scm);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().text();
}

}  // namespace
}  // namespace norvale::service::pipe
