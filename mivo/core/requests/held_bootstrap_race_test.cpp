// While the worker is blocked inside a bootstrap exchange that the back end
// holds, the host's threads call the exports: none of them waits for the
// worker, and nothing races with the worker's own state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mivo/testing/backend/scripted_backend.h"
#include "mivo_v1.h"

namespace mivo {
namespace {

TEST(HeldBootstrap, ExportsAnswerWhileTheWorkerIsHeld) {
  std::string pattern = (std::filesystem::temp_directory_path() / "mivo-held-XXXXXX").string();
  const std::string dir = mkdtemp(pattern.data());
  // The installation key and the protector keys stay under the test's folder.
  std::filesystem::create_directories(dir + "/root");
  ::setenv("NORVALE_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  testing::ScriptedBackend backend("com.norvale.held");
  backend.script("POST", testing::kBootstrapRoute, testing::RouteScript{.hold = true});
  const cTransport transport = backend.c_transport();

  cOptions o{};
  o.structSize = sizeof o;
  o.environment = 3;
  o.keyScope = 1;
  o.serverOrigin = backend.origin().c_str();
  o.appKey = "pk_test_held";
  o.appID = "com.norvale.held";
  o.appVersion = "1.0.0";
  o.dataDir = dir.c_str();
  mivo_handle h = 0;
  ASSERT_EQ(mivo_start_with_transport(&o, &transport, &h), MIVO_OK);
  backend.wait_until_held();

  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        char* text = nullptr;
        if (mivo_get_startup_state(h, &text) != MIVO_OK) ++bad;
        mivo_string_free(text);
        text = nullptr;
        if (mivo_privacy_support_code(h, &text) != MIVO_OK) ++bad;
        mivo_string_free(text);
        text = nullptr;
        if (mivo_diagnostic_snapshot(h, &text) != MIVO_OK) ++bad;
        mivo_string_free(text);
        // Gated or queued work is refused or queued, never waited for.
        const std::set<std::int32_t> allowed{MIVO_OK, MIVO_NOT_READY, MIVO_QUEUE_FULL, MIVO_TIMEOUT,
                                             MIVO_MODULE_DISABLED};
        const std::int32_t ops[] = {mivo_set_customer_user_id(h, t % 2 == 0 ? "even" : "odd"),
                                    mivo_track(h, "held", nullptr), mivo_app_foreground(h),
                                    mivo_redeem_referral_code_and_wait(h, "ABCDEFGH", 0)};
        for (const std::int32_t s : ops) {
          if (!allowed.contains(s)) ++bad;
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Only the held exchange reached the back end.
  EXPECT_EQ(backend.requests().size(), 1u);

  backend.release();
  EXPECT_EQ(mivo_shutdown(h, 10'000), MIVO_OK);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mivo
