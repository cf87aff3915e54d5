// Host threads track, ask for delivery, queue referral commands and read
// snapshots while paid rounds retry against a failing back end; a shutdown
// races them. Every wait ends (the retry sleeps give way), and every status a
// call returns is one its row allows.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "mivo/core/runtime/paid/paid_library_fixture.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;
using paid_testing::Installation;

struct CallRow {
  const char* name;
  std::function<std::int32_t(mivo_handle)> call;
  std::set<std::int32_t> allowed;
};

TEST(PaidLibraryRace, HostThreadsAndShutdownWhileRoundsRetry) {
  Installation inst;
  for (int i = 0; i < 200; ++i) inst.paid.fault_next(testing::kPaidChallengeRoute, testing::PaidFault::unavailable);
  const mivo_handle handle = inst.start();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(inst.run_until([&] { return inst.backend.count("POST", testing::kPaidChallengeRoute) >= 1; }));

  const std::set<std::int32_t> gone = {MIVO_OK, MIVO_SHUTDOWN, MIVO_INVALID_ARGUMENT};
  const auto with = [&](std::set<std::int32_t> more) {
    more.insert(gone.begin(), gone.end());
    return more;
  };
  const std::vector<CallRow> rows = {
      {"track", [](mivo_handle h) { return mivo_track(h, "first_open_ip_purchase", nullptr); },
       with({MIVO_QUEUE_FULL, MIVO_NOT_READY, MIVO_MODULE_DISABLED})},
      {"request delivery", [](mivo_handle h) { return mivo_request_delivery(h); }, with({MIVO_NOT_READY})},
      {"redeem code", [](mivo_handle h) { return mivo_redeem_referral_code(h, "ABCDEFGH"); },
       with({MIVO_QUEUE_FULL, MIVO_NOT_READY, MIVO_MODULE_DISABLED, MIVO_INTERNAL})},
      {"snapshot",
       [](mivo_handle h) {
         char* text = nullptr;
         const std::int32_t status = mivo_diagnostic_snapshot(h, &text);
         mivo_string_free(text);
         return status;
       },
       gone},
  };

  std::atomic<bool> stop{false};
  std::atomic<bool> shut{false};
  std::vector<std::atomic<int>> calls(rows.size());
  std::vector<std::vector<std::string>> unexpected(rows.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!stop) {
        const std::int32_t status = rows[i].call(handle);
        if (!rows[i].allowed.contains(status)) unexpected[i].push_back(std::to_string(status));
        ++calls[i];
        std::this_thread::yield();
      }
    });
  }
  // Time moves while everything runs, so the rounds' retry sleeps come due.
  std::thread ticker([&] {
    while (!shut) {
      inst.fake.Advance(250ms);
      std::this_thread::yield();
    }
  });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    while (calls[i] < 50) std::this_thread::yield();
  }
  // The fake clock runs on its own here, so the limit is far beyond any real wait.
  EXPECT_EQ(mivo_shutdown(handle, 4'000'000'000u), MIVO_OK);
  shut = true;
  ticker.join();
  stop = true;
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(unexpected[i].empty()) << rows[i].name << ": " << unexpected[i].front();
}

}  // namespace
}  // namespace mivo
