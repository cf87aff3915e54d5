// The host's entry points from many threads while its loop steps and stops.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "internal/attribution/library_host.h"

namespace norvale::attribution {
namespace {

// Runs one LibraryHost on its own thread while six others call its entry points, so that
// unsynchronised access can show up, above all under a race detector. The callers flip setup and
// the configuration, report payable events and read the campaign, while the quiet fakes answer at
// once without errors. The loop is cancelled only after the callers have joined, and the checks
// are loose because the interleaving differs from run to run.
class QuietClient final : public Client {
 public:
  Result<mivo::AttributionTouch> AttributionTouch() override {
    // Plain increments are enough because the host uses its client on its own thread only; an odd
    // count gives a referral, an even one no touch.
    ++n_;
    return mivo::AttributionTouch{.schema_version = 1, .touch_kind = n_ % 2 ? "referral" : "none"};
  }
  Result<mivo::DiagnosticSnapshot> DiagnosticSnapshot() override {
    return mivo::DiagnosticSnapshot{.schema_version = 1, .event_runtime = {.last_sequence = ++n_}};
  }
  Error Shutdown(Duration) override { return {}; }
  Result<mivo::StartupState> StartupState() override { return mivo::StartupState{.schema_version = 1, .state = "ready"}; }
  Error Track(std::string_view) override { return {}; }

 private:
  std::uint64_t n_ = 0;
};

class QuietSDK final : public SDK {
 public:
  Result<std::unique_ptr<Client>> Start(const mivo::Options&, const mivo::BaseTransport&) override {
    return std::unique_ptr<Client>(std::make_unique<QuietClient>());
  }
};

TEST(HostRaceTest, EntryPointsWhileRunStepsAndStops) {
  Config cfg;
  cfg.load = []() -> Result<std::shared_ptr<SDK>> { return std::shared_ptr<SDK>(std::make_shared<QuietSDK>()); };
  cfg.write = [](std::string_view, std::string_view) { return Error(); };
  cfg.dir = "/nonexistent-attribution-dir";
  cfg.built_in = Server{"https://attr.example", "nva_" + std::string(43, 'K')};
  cfg.app_key_prefix = "nva_";
  cfg.transport = mivo::BaseTransport{[](const Context&) -> Result<network::Transport> { return network::Transport{}; }};
  std::atomic<int> logged{0};
  cfg.log = [&](const std::string&) { logged.fetch_add(1); };
  auto host = std::make_shared<LibraryHost>(cfg);
  std::atomic<int> notified{0};
  host->SetTouchChanged([&] {
    // Reads the campaign from inside the notification, which would deadlock if the host still held
    // its mutex there.
    host->CampaignDetails();
    notified.fetch_add(1);
  });

  Event running;
  running.Set();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, c = ctx] { host->Run(c, running); });
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        host->Apply(i % 7 != 0, i % 11 == 0 ? store::RemoteConfig{{"wi", json::Value{{"as", false}}}}
                                            : store::RemoteConfig{});
        // Each thread repeats five names, so duplicates are frequent: t = 2 and i = 7 give
        // first_open_ip_2002.
        host->Payable("first_open_ip_" + std::to_string(t * 1000 + i % 5));
        Campaign c = host->CampaignDetails();
        if (c.ok) {
          EXPECT_FALSE(c.kind.empty());
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  cancel();
  run.join();
  EXPECT_TRUE(host->Done().IsSet());
  EXPECT_GT(logged.load(), 0);
}

}  // namespace
}  // namespace norvale::attribution
