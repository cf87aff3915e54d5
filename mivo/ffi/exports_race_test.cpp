// Threads call every export on one handle while another thread shuts it down;
// each status must be one that export's table allows, and nothing may race.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mivo_v1.h"

namespace {

std::int32_t answer_rejected(void*, const cTransportRequest*, cTransportResponse* response) {
  response->status = 413;
  return MIVO_SEND_TOO_LARGE;
}

TEST(ExportsRace, EveryStatusIsAllowedWhileShuttingDown) {
  std::string pattern = (std::filesystem::temp_directory_path() / "mivo-race-XXXXXX").string();
  const std::string dir = mkdtemp(pattern.data());
  // The installation key and the protector keys stay under the test's folder.
  std::filesystem::create_directories(dir + "/root");
  ::setenv("NORVALE_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  cOptions o{};
  o.structSize = sizeof o;
  o.environment = 1;
  o.keyScope = 1;
  o.serverOrigin = "https://api.example.test";
  o.appKey = "pk_test";
  o.appID = "com.norvale.race";
  o.appVersion = "1.0.0";
  o.dataDir = dir.c_str();
  const cTransport transport{sizeof(cTransport), 0, nullptr, answer_rejected};
  mivo_handle h = 0;
  ASSERT_EQ(mivo_start_with_transport(&o, &transport, &h), MIVO_OK);

  // Views answer or are gated; commands may also find the queue full or time
  // out waiting (a wait of 0 never sees the worker's answer in time); a bad
  // link or delivery ID is refused before anything else; after the shutdown
  // every call answers `shutdown`.
  const std::set<std::int32_t> view_ok{MIVO_OK, MIVO_NOT_READY, MIVO_SHUTDOWN};
  const std::set<std::int32_t> op_ok{MIVO_OK, MIVO_NOT_READY, MIVO_SHUTDOWN, MIVO_QUEUE_FULL, MIVO_TIMEOUT};
  const char* token = "abcdefghijabcdefghijabcdefghijabcdefghij123";
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        std::int32_t (*views[])(mivo_handle, char**) = {mivo_get_startup_state, mivo_get_attribution_touch,
                                                       mivo_get_safe_routes,   mivo_get_referral_status,
                                                       mivo_privacy_support_code, mivo_diagnostic_snapshot};
        for (auto* view : views) {
          char* text = nullptr;
          const std::int32_t s = view(h, &text);
          if (!view_ok.contains(s) || (s == MIVO_OK) != (text != nullptr)) ++bad;
          mivo_string_free(text);
        }
        char* assets = nullptr;
        if (!view_ok.contains(mivo_get_share_assets(h, nullptr, &assets))) ++bad;
        mivo_string_free(assets);
        const std::int32_t ops[] = {
            mivo_app_foreground(h), mivo_app_background(h), mivo_request_delivery(h),
            mivo_clear_customer_user_id(h), mivo_set_customer_user_id(h, "c"), mivo_track(h, "e", nullptr),
            mivo_mark_activity(h, "e", "{}"), mivo_handle_incoming_link(h, "https://a.example/r/ABCDEFGH"),
            mivo_redeem_referral_code(h, "ABCDEFGH"), mivo_redeem_referral_code_and_wait(h, "ABCDEFGH", 0),
            mivo_claim_installer_token(h, token, 1), mivo_claim_installer_token_and_wait(h, token, 2, 0),
            mivo_continue_without_referral_code(h), mivo_continue_without_referral_code_and_wait(h, 0),
            mivo_reset_local_state(h), mivo_reset_local_state_and_wait(h, 0)};
        for (const std::int32_t s : ops) {
          if (!op_ok.contains(s)) ++bad;
        }
        const std::int32_t refused[] = {mivo_handle_incoming_link_and_wait(h, "x", 0),
                                        mivo_acknowledge_safe_route(h, "rte_x")};
        for (const std::int32_t s : refused) {
          if (s != MIVO_INVALID_ARGUMENT && s != MIVO_SHUTDOWN) ++bad;
        }
      }
    });
  }
  go.store(true);
  const std::int32_t stopped = mivo_shutdown(h, 10'000);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(stopped, MIVO_OK);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(mivo_shutdown(h, 0), MIVO_SHUTDOWN);
  std::filesystem::remove_all(dir);
}

}  // namespace
