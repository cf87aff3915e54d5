// The hub over the real measurement client and a loopback measurement service.
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "internal/analytics/hub.h"
#include "testing/https/loopback_network.h"
#include "testing/measurement/measurement_server.h"

namespace norvale::analytics {

// OnWorker hands work to the hub's queue and blocks until it has run. Open, Log and Flush act on
// the hub directly, so the tests call them from inside a function given to OnWorker.
class HubTestPeer {
 public:
  // Runs `fn` on the worker and waits for it.
  static void OnWorker(const std::shared_ptr<Component>& c, const std::function<void(Hub&)>& fn) {
    // The cast is unchecked, so the component passed in has to be a Hub.
    Hub& h = static_cast<Hub&>(*c);
    std::promise<void> done;
    // The job captures locals by reference, and the wait below keeps them alive until it has run.
    // If the queue refuses the job, ASSERT_TRUE returns first, so there is no wait for a promise
    // that nothing would set.
    ASSERT_TRUE(h.work_.PutWait(Context::Background(), [&] {
      fn(h);
      done.set_value();
    }).ok());
    done.get_future().wait();
  }
  static bool Open(Hub& h) { return h.sdk_ != nullptr; }
  static Error Log(Hub& h, std::string_view name, const Params& p) { return h.LogEvent(name, p); }
  // This goes straight to the client and dereferences it, so the hub must already have opened one.
  static Error Flush(Hub& h) { return h.sdk_->Flush(Context::Background()); }
};

namespace {

namespace fs = std::filesystem;

// The state on disk already says started, so the client opens during the load job without any
// request from a screen.
TEST(HubIntegration, StartedStateOpensAtLoadAndEventsCarryCountriesAndOSName) {
  const fs::path root = fs::path(::testing::TempDir()) / ("hub-it-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path dir = root / "analytics";
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before New
  // starts the hub. One country code is upper case and one lower case; both must come out as
  // English names.
  std::ofstream(dir / "state.json") << R"({"install":"0123456789abcdef0123456789abcdef","started":true,)"
                                       R"("countries":{"set":true,"firstCountry":"DE","firstSource":"sim",)"
                                       R"("realCountry":"fr","realSource":"ip"}})";

  auto server = testing::MeasurementServer::Start();
  const std::string app_id = "1:2:ios:3";
  server->ServeConfig(app_id);
  testing::LoopbackNetwork net;

  Config c;
  c.dir = dir.string();
  c.app_id = app_id;
  c.bundle_id = "com.norvale.windows";
  c.app_version = "1.0.9";
  c.endpoint = server->Origin();
  c.os_name = "Windows 11 24H2";
  c.client = network::Client::ForTesting(net.Source(), network::ClientOptions{.timeout = std::chrono::seconds(60)},
                                         server->ca_pem());
  std::shared_ptr<Component> hub = New(std::move(c));

  // The worker writes these three and the test reads them after OnWorker returns, so they need no
  // lock.
  Error logged, flushed;
  bool open = false;
  HubTestPeer::OnWorker(hub, [&](Hub& h) {
    open = HubTestPeer::Open(h);  // the load job ran first and opened the client
    logged = HubTestPeer::Log(h, "screen_view_test", {{"real_country", "Narnia"}, {"step", std::int64_t{3}}});
    flushed = HubTestPeer::Flush(h);
  });
  ASSERT_TRUE(open);
  ASSERT_TRUE(logged.ok()) << logged.text();
  ASSERT_TRUE(flushed.ok()) << flushed.text();
  ASSERT_TRUE(hub->Close(Context::Background()).ok());

  // Both pointers lead into `uploads`, which is why the uploads are kept in a local that outlives
  // the loops.
  const msdk::measurementpb::Event* event = nullptr;
  const msdk::measurementpb::Bundle* bundle = nullptr;
  const auto uploads = server->Uploads();
  for (const auto& u : uploads) {
    ASSERT_TRUE(u.parsed);
    for (const auto& b : u.batch.bundle()) {
      for (const auto& e : b.event()) {
        if (e.name() == "screen_view_test") {
          event = &e;
          // User properties belong to the bundle, not to the event, so the bundle is kept as well.
          bundle = &b;
        }
      }
    }
  }
  ASSERT_NE(event, nullptr) << uploads.size() << " uploads without the event";
  std::map<std::string, std::string> params;
  for (const auto& p : event->param()) {
    // Integers become text so that one map holds both kinds: step 3 is compared as "3".
    params[p.name()] = p.has_string_value() ? p.string_value() : std::to_string(p.int_value());
  }
  EXPECT_EQ(params["first_country"], "Germany");
  EXPECT_EQ(params["first_country_source"], "sim");
  // The event was logged with "Narnia"; the country stored in the state, "fr", replaces it.
  EXPECT_EQ(params["real_country"], "France");
  EXPECT_EQ(params["real_country_source"], "ip");
  EXPECT_EQ(params["step"], "3");
  std::map<std::string, std::string> props;
  for (const auto& p : bundle->user_property()) props[p.name()] = p.string_value();
  EXPECT_EQ(props["os_name"], "Windows 11 24H2");
  EXPECT_EQ(props["real_country"], "France");
  fs::remove_all(root);
}

TEST(HubIntegration, ScreensRequestsAndASessionReachTheServiceOnce) {
  const fs::path root = fs::path(::testing::TempDir()) / ("hub-it2-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // The directory is not created here, so the first hub starts with no state at all.
  const fs::path dir = root / "analytics";
  auto server = testing::MeasurementServer::Start();
  const std::string app_id = "1:2:ios:3";
  server->ServeConfig(app_id);
  testing::LoopbackNetwork net;
  FakeClock base;
  FakeHubClock clock(base);
  // New consumes a Config, so each run builds its own. Both name the same directory, which lets
  // the second hub load what the first one saved.
  auto config = [&] {
    Config c;
    c.dir = dir.string();
    c.app_id = app_id;
    c.bundle_id = "com.norvale.windows";
    c.app_version = "1.0.9";
    c.endpoint = server->Origin();
    c.clock = &clock;
    c.client = network::Client::ForTesting(net.Source(), network::ClientOptions{.timeout = std::chrono::seconds(60)},
                                           server->ca_pem());
    return c;
  };
  const Context ctx = Context::Background();
  const controller::Session session{.id = std::string(32, 'a'), .protocol = "openvpn", .country_code = "NL",
                                    .server_name = "nl-3", .trigger = "manual", .connected_at = clock.Now()};
  auto flush = [](const std::shared_ptr<Component>& hub) {
    Error flushed;
    HubTestPeer::OnWorker(hub, [&](Hub& h) { flushed = HubTestPeer::Flush(h); });
    return flushed;
  };

  for (int run = 0; run < 2; ++run) {
    std::shared_ptr<Component> hub = New(config());
    // An empty job returns after the load job ahead of it, so Handle is not answered with busy.
    HubTestPeer::OnWorker(hub, [](Hub&) {});  // loaded
    if (run == 0) {
      ASSERT_TRUE(hub->Handle(ctx, R"({"op":"visible","instance":"window-0001","shown":true})").ok());
      ASSERT_TRUE(hub->Handle(ctx, R"({"op":"countries","first_country":"DE","first_country_source":"sim",)"
                                   R"("real_country":"FR","real_country_source":"ip"})")
                      .ok());
      auto logged = hub->Handle(ctx, R"({"op":"event","name":"onboarding_done","once":"first_open_ip_t"})");
      ASSERT_TRUE(logged.ok());
      EXPECT_EQ((*logged)["logged"], true);
    }
    hub->Connected(session);
    // The flush is queued behind the jobs from Connected, so the session's events are logged
    // before it runs.
    ASSERT_TRUE(flush(hub).ok());
    ASSERT_TRUE(hub->Close(ctx).ok());
  }

  // Indexing a name that did not arrive gives 0, so a missing event fails its count below.
  std::map<std::string, int> seen;
  std::map<std::string, std::string> first_open;
  for (const auto& u : server->Uploads()) {
    ASSERT_TRUE(u.parsed);
    for (const auto& b : u.batch.bundle()) {
      for (const auto& e : b.event()) {
        ++seen[e.name()];
        if (e.name() != "onboarding_done") continue;
        for (const auto& p : e.param()) first_open[p.name()] = p.string_value();
      }
    }
  }
  EXPECT_EQ(seen["onboarding_done"], 1);
  EXPECT_EQ(first_open["first_country"], "Germany");
  EXPECT_EQ(first_open["real_country"], "France");
  // Both runs connect the session, so its start and its heartbeat arrive twice. The events marked
  // as first depend on saved state and stay at one.
  EXPECT_EQ(seen["vpn_session_start"], 2);
  EXPECT_EQ(seen["report_online_native_first"], 1);
  EXPECT_EQ(seen["report_online_native"], 2);
  EXPECT_EQ(seen["first_connect_ip_t"], 1);  // once, across the restart too
  fs::remove_all(root);
}

}  // namespace
}  // namespace norvale::analytics
