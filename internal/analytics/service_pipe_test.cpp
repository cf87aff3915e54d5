// The hub inside the service, in one process: the controller on a scripted
// engine that connects over OpenVPN, the pipe's handler in front of both, and
// the real measurement client uploading to a loopback measurement service.
// The screens' requests and a connection go through the pipe, twice, with the
// hub and the controller made anew in between as a restarted service would.
#include <filesystem>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "internal/analytics/hub.h"
#include "internal/service/controller/controller.h"
#include "internal/service/controller/controller_doubles.h"
#include "internal/service/pipe/handler.h"
#include "internal/service/pipe/pipe_doubles.h"
#include "internal/service/pipe/serve_pipe.h"
#include "internal/service/run/pipe_adapters.h"
#include "testing/https/loopback_network.h"
#include "testing/measurement/measurement_server.h"

namespace norvale::analytics {

class HubTestPeer {
 public:
  // Runs `fn` on the worker after every job queued so far and waits for it.
  static Error AfterQueued(const std::shared_ptr<Component>& c, const std::function<void(Hub&)>& fn) {
    Hub& h = static_cast<Hub&>(*c);
    std::promise<void> done;
    Error queued = h.work_.PutWait(Context::Background(), [&] {
      fn(h);
      done.set_value();
    });
    if (queued) return queued;
    done.get_future().wait();
    return {};
  }
  // Flushes the measurement client on the worker, after every job queued so far.
  static Error Flush(const std::shared_ptr<Component>& c) {
    Error flushed;
    if (Error queued = AfterQueued(c, [&](Hub& h) {
          flushed = h.sdk_ ? h.sdk_->Flush(Context::Background()) : ErrNoClient;
        })) {
      return queued;
    }
    return flushed;
  }
};

namespace {

namespace fs = std::filesystem;
using controller::testing::ScriptedEngine;

std::string Request(int id, std::string_view method, std::string_view params) {
  return fmt::format(R"({{"version":1,"id":"r{}","method":"{}","params":{}}})", id, method, params);
}

class ServicePipeTest : public ::testing::Test {
 protected:
  ServicePipeTest() : root_(fs::path(::testing::TempDir()) / ("analytics-pipe-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    server_->ServeConfig(kAppID);
  }
  ~ServicePipeTest() override { fs::remove_all(root_); }

  Config HubConfig() {
    Config c;
    c.dir = (root_ / "analytics").string();
    c.app_id = kAppID;
    c.bundle_id = "com.norvale.windows";
    c.app_version = "1.0.9";
    c.endpoint = server_->Origin();
    c.clock = &hub_clock_;
    c.client = network::Client::ForTesting(net_.Source(), network::ClientOptions{.timeout = std::chrono::seconds(60)},
                                           server_->ca_pem());
    return c;
  }

  // Every event name the service received, with the parameters of the last one of each name.
  struct Received {
    std::map<std::string, int> count;
    std::map<std::string, std::map<std::string, std::string>> params;
  };
  Received Events() {
    Received r;
    for (const auto& u : server_->Uploads()) {
      EXPECT_TRUE(u.parsed);
      for (const auto& b : u.batch.bundle()) {
        for (const auto& e : b.event()) {
          ++r.count[e.name()];
          auto& params = r.params[e.name()];
          for (const auto& p : e.param()) {
            params[p.name()] = p.has_string_value() ? p.string_value() : std::to_string(p.int_value());
          }
        }
      }
    }
    return r;
  }

  static constexpr const char* kAppID = "1:2:ios:3";
  fs::path root_;
  std::unique_ptr<testing::MeasurementServer> server_ = testing::MeasurementServer::Start();
  testing::LoopbackNetwork net_;
  FakeClock clock_;
  FakeHubClock hub_clock_{clock_};
};

TEST_F(ServicePipeTest, ScreensRequestsAndAConnectionReachTheServiceOnceAcrossARestart) {
  int ids = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "after the restart");
    std::shared_ptr<Component> hub = New(HubConfig());
    ASSERT_FALSE(HubTestPeer::AfterQueued(hub, [](Hub&) {}));  // the saved state is loaded
    store::Persistent idle;
    idle.setup_complete = true;
    idle.config["a"] = true;  // the service is enabled remotely
    auto engine = std::make_shared<ScriptedEngine>();
    auto ctl = controller::Controller::New(std::make_shared<controller::testing::FakeStore>(), engine, idle,
                                           {.clock = &clock_, .session_id = [&ids] {
                                              return fmt::format("{:032x}", ++ids);
                                            }});
    ctl->SetEvents(hub);
    auto [ctx, cancel] = WithCancel(Context::Background(clock_));
    ctl->Start(ctx);

    service::pipe::testing::Services doubles;
    service::pipeController pipe_controller(*ctl);
    service::pipeAnalytics pipe_analytics(*hub);
    service::pipe::Handler handler(pipe_controller, doubles.provider, &pipe_analytics, doubles.configuration,
                                   doubles.network);
    // Like the screens, a busy answer (the hub is still loading its state) is asked again.
    auto call = [&](std::string_view method, std::string_view params) {
      std::string answer;
      EXPECT_TRUE(controller::testing::Eventually([&] {
        service::pipe::Response r = handler.Handle(Context::Background(), Request(++ids, method, params));
        auto line = service::pipe::encodeAnswer(r);
        answer = line.ok() ? *line : std::string("encode failed");
        return answer.find(R"("code":"busy")") == std::string::npos;
      })) << answer;
      return answer;
    };

    if (run == 0) {
      for (auto [params, want] : {
               std::pair<std::string_view, std::string_view>{R"({"op":"visible","instance":"window-0001","shown":true})",
                                                             R"("result":{)"},
               {R"({"op":"countries","first_country":"DE","first_country_source":"sim",)"
                R"("real_country":"FR","real_country_source":"ip"})",
                R"("result":{)"},
               {R"({"op":"event","name":"onboarding_done","once":"first_open_ip_t"})", R"("logged":true)"},
           }) {
        const std::string answer = call("analytics", params);
        EXPECT_NE(answer.find(want), std::string::npos) << params << " answered " << answer;
      }
    }

    const std::string connect = call("connect", R"({"mode":"fastest"})");
    EXPECT_EQ(connect.find(R"("error":{)"), std::string::npos) << connect;
    auto attempt = engine->WaitAttempt(1);
    ASSERT_NE(attempt, nullptr);
    attempt->Report(controller::Update{.state = "connected", .protocol = "openvpn", .country_code = "NL",
                                       .country_name = "Netherlands", .server_name = "nl-3"});
    ASSERT_TRUE(controller::testing::Eventually([&] { return ctl->Snapshot().state == "connected"; }));
    const Error flushed = HubTestPeer::Flush(hub);
    EXPECT_FALSE(flushed) << flushed.text();

    cancel();
    attempt->Finish();
    EXPECT_FALSE(ctl->Close(Context::Background()));
    EXPECT_FALSE(hub->Close(Context::Background()));
  }

  const Received got = Events();
  EXPECT_EQ(got.count.at("onboarding_done"), 1);
  const auto& screen = got.params.at("onboarding_done");
  EXPECT_EQ(screen.at("first_country"), "Germany");
  EXPECT_EQ(screen.at("first_country_source"), "sim");
  EXPECT_EQ(screen.at("real_country"), "France");
  EXPECT_EQ(screen.at("real_country_source"), "ip");
  EXPECT_EQ(got.count.at("vpn_session_start"), 2);
  EXPECT_EQ(got.params.at("vpn_session_start").at("protocol"), "openvpn");
  EXPECT_EQ(got.count.at("report_online_native"), 2);
  EXPECT_EQ(got.count.at("report_online_native_first"), 1);
  EXPECT_EQ(got.count.at("first_connect_ip_t"), 1);  // once, across the restart too
}

}  // namespace
}  // namespace norvale::analytics
