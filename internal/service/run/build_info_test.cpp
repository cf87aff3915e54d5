/*
 * Checks how build settings decide the analytics mode, the debug flag, the JSON line and the hub's
 * configuration, by crossing five sets of settings with four spellings of the debug switch.
 * `NotingTransports` supplies transports that count a request and then fail, so one attempt per
 * configuration shows which way its client goes without a connection. A last test looks at the
 * settings compiled into the test program itself.
 */
#include "internal/service/run/build_info.h"

#include <atomic>

#include <gtest/gtest.h>

namespace norvale::service {
namespace {

// `Settings` always uses this as the production identifier, so a row counts as production only if
// it passes the same value as its app identifier, has the production bundle and sets no endpoint.
constexpr const char* kProd = "1:111:ios:aaa";

// The attribution fields stay empty, which is why each JSON line below expects "none".
BuildSettings Settings(std::string app_id, std::string endpoint, std::string bundle, std::string debug) {
  return BuildSettings{.analytics_app_id = std::move(app_id),
                       .analytics_bundle_id = std::move(bundle),
                       .analytics_endpoint = std::move(endpoint),
                       .production_app_id = kProd,
                       .production_bundle_id = "com.norvale.windows",
                       .product_version = "1.0.9.0",
                       .debug = std::move(debug)};
}

// Transports that only note which one a client asked for; no connection is made.
struct NotingTransports {
  // The counters are shared pointers because the lambdas from `Make` keep their own copies; a
  // plain member would not be seen by the transports.
  std::shared_ptr<std::atomic<int>> physical = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> plain = std::make_shared<std::atomic<int>>(0);
  network::Transports Make() const {
    network::Transports t;
    t.physical = [n = physical]() -> network::TransportSource {
      return [n](const Context&) -> Result<network::Transport> {
        // Counts when a transport is requested, not when the source is created, so merely building
        // a client leaves the count at zero.
        ++*n;
        return Error::New("no physical adapter");
      };
    };
    t.fetch = [n = plain](const Context&, bool bound) -> Result<network::Transport> {
      // Only an unbound request counts as plain.
      if (!bound) ++*n;
      return Error::New("no network");
    };
    return t;
  }
};

TEST(AnalyticsMode, FourModesTimesTheDebugSwitch) {
  struct Case {
    const char* name;
    std::string app_id, endpoint, bundle;
    const char* mode;
    bool debug_counts;  // whether "true" turns debug on in this mode
  };
  const Case cases[] = {
      {"no app identifier", "", "https://127.0.0.1:9", "com.norvale.windows", "off", false},
      {"endpoint wins over production", kProd, "https://127.0.0.1:9", "com.norvale.windows", "standin", true},
      {"production", kProd, "", "com.norvale.windows", "production", false},
      {"other bundle", kProd, "", "com.norvale.beta", "sandbox", true},
      {"other app identifier", "1:222:ios:bbb", "", "com.norvale.windows", "sandbox", true},
  };
  for (const Case& tc : cases) {
    // The last two spellings look like "true" but must leave debug off in each mode.
    for (const char* debug : {"", "true", "TRUE", "1"}) {
      const BuildSettings b = Settings(tc.app_id, tc.endpoint, tc.bundle, debug);
      const bool want_debug = tc.debug_counts && std::string_view(debug) == "true";
      SCOPED_TRACE(std::string(tc.name) + ", debug " + debug);
      EXPECT_EQ(analyticsMode(b), tc.mode);
      EXPECT_EQ(analyticsDebug(b), want_debug);
      EXPECT_EQ(buildInfo(b, "1.0.9.0"), fmt::format(R"({{"analytics":"{}","attribution":"none","debug":{},)"
                                                     R"("version":"1.0.9.0"}})"
                                                     "\n",
                                                     tc.mode, want_debug));

      NotingTransports noted;
      const analytics::Config c = analyticsConfig("/data/analytics", b, noted.Make());
      EXPECT_EQ(c.dir, "/data/analytics");
      EXPECT_EQ(c.app_id, tc.app_id);
      EXPECT_EQ(c.bundle_id, tc.bundle);
      EXPECT_EQ(c.app_version, "1.0.9");
      EXPECT_EQ(c.endpoint, tc.endpoint);
      EXPECT_EQ(c.debug, want_debug);
      EXPECT_TRUE(c.egress && c.log);
      // The attribution callbacks have to stay unset, as `analyticsConfig` does not fill them in.
      EXPECT_FALSE(c.once_accepted || c.installer_handoff || c.campaign_details);
      ASSERT_TRUE(c.client.has_value());
      EXPECT_EQ(c.client->timeout(), std::chrono::seconds(60));
      // Which way the client goes: the stand-in's plain one, else the physical adapter.
      network::Request req{.url = "http://127.0.0.1:9/"};
      // Either transport returns an error before anything is sent, so the request must fail, and
      // the address in it is never contacted.
      const network::Response r = c.client->Do(Context::Background(), req, 1024, [](std::string_view) { return Error{}; });
      EXPECT_FALSE(r.error.ok());
      const bool standin = std::string_view(tc.mode) == "standin";
      // Both counters are checked, so a client that tried both ways would fail. Comparing with
      // zero leaves room for more than one attempt.
      EXPECT_EQ(*noted.plain > 0, standin);
      EXPECT_EQ(*noted.physical > 0, !standin);
    }
  }
}

TEST(AnalyticsMode, ThisBuildIsOff) {
  const BuildSettings b = ThisBuild();
  EXPECT_EQ(analyticsMode(b), "off");
  EXPECT_EQ(b.analytics_bundle_id, "com.norvale.windows");
  EXPECT_EQ(analytics::productVersion(b.product_version), "1.0.9");
}

}  // namespace
}  // namespace norvale::service
