// The referral exports and views from several host threads while the worker
// redeems, resolves links, activates and synchronises the referral status,
// with a shutdown racing them all. Every waiting call gets one answer, a
// documented one (never a timeout: the shutdown answers what is still
// waiting), the thread sanitizer sees no race, and the runtime leaves no
// thread behind.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mivo/testing/referral_library_fixture.h"
#include "mivo_v1.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEvidence = R"({"schema_version":1,"referral_code":"ABCD2345"})";
// Far beyond the fake time the test moves, so a wait ends only by an answer.
using testing::kLongWaitMs;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ReferralLibraryRace, WaitingExportsAndViewsAgainstDeliverySyncAndShutdown) {
  // The worker runs second by second on the fake clock and settles before a
  // look, against the back end's own configuration.
  testing::ReferralLibrary inst(
      {.environment = 1, .chosen_modules = false, .pace = {.step = 1s, .looks = 2'000, .settled = true}});
  inst.referral->add_code("ABCD2345", std::string(testing::kReferralParent));
  inst.referral->add_code("EFGH6789", "ins_00112233445566778899aabbccddeeff");
  inst.referral->add_link("/r/EFGH6789", std::nullopt);
  // A sanitizer starts its own helper thread with the first thread the
  // process makes; it is counted before the runtime starts.
  std::thread([] {}).join();
  const std::size_t threads_before = thread_count();
  const mivo_handle h = inst.start(kEvidence);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(inst.run_until([&] { return testing::library_activated(h); }));

  // A waiting command answers once it is delivered, refused or the runtime
  // stops; a view answers or is gated.
  const std::set<std::int32_t> wait_ok{MIVO_OK, MIVO_NOT_READY, MIVO_SHUTDOWN, MIVO_QUEUE_FULL};
  const std::set<std::int32_t> view_ok{MIVO_OK, MIVO_NOT_READY, MIVO_SHUTDOWN};
  constexpr int kCallers = 4;
  std::atomic<int> answered{0};
  std::atomic<std::size_t> waiting{0};
  std::atomic<int> bad{0};
  std::vector<std::map<std::int32_t, int>> seen(kCallers);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        std::int32_t s = MIVO_OK;
        ++waiting;
        switch ((t + i) % 4) {
          case 0: s = mivo_redeem_referral_code_and_wait(h, "EFGH6789", kLongWaitMs); break;
          case 1: s = mivo_redeem_referral_code_and_wait(h, "zzzz2345", kLongWaitMs); break;
          case 2: s = mivo_handle_incoming_link_and_wait(h, "https://backend.test/r/EFGH6789", kLongWaitMs); break;
          case 3: s = mivo_continue_without_referral_code_and_wait(h, kLongWaitMs); break;
        }
        --waiting;
        ++answered;
        ++seen[static_cast<std::size_t>(t)][s];
        if (!wait_ok.contains(s)) ++bad;
        for (auto* view : {mivo_get_referral_status, mivo_get_safe_routes, mivo_get_attribution_touch,
                           mivo_get_startup_state, mivo_diagnostic_snapshot}) {
          char* text = nullptr;
          const std::int32_t v = view(h, &text);
          if (!view_ok.contains(v) || (v == MIVO_OK) != (text != nullptr)) ++bad;
          mivo_string_free(text);
        }
        const std::int32_t f = mivo_app_foreground(h);
        if (f != MIVO_OK && f != MIVO_SHUTDOWN) ++bad;
        if (s == MIVO_SHUTDOWN) return;
      }
    });
  }

  // The worker runs on the fake clock: time moves while it is parked (a timer
  // beyond the waiting callers' own), by at most 1,000 s in all, so no wait
  // reaches its limit. Once the callers have had a few answers each, the
  // shutdown races the calls still waiting.
  int advanced = 0;
  while (answered.load() < 4 * kCallers && advanced < 10'000) {
    if (inst.fake.PendingTimers() > waiting.load()) {
      inst.fake.Advance(100ms);
      ++advanced;
    }
    std::this_thread::yield();
  }
  EXPECT_GE(answered.load(), 4 * kCallers);
  EXPECT_EQ(inst.shutdown(), MIVO_OK);
  for (std::thread& t : callers) t.join();

  EXPECT_EQ(bad.load(), 0);
  for (int t = 0; t < kCallers; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(seen[static_cast<std::size_t>(t)][MIVO_TIMEOUT], 0);
    EXPECT_EQ(seen[static_cast<std::size_t>(t)][MIVO_SHUTDOWN], 1);  // the last answer, once
  }
  EXPECT_GT(inst.referral->redeemed_keys().size(), 1u);
  EXPECT_GE(inst.referral->status_answers(), 1u);
  EXPECT_EQ(mivo_shutdown(h, 0), MIVO_SHUTDOWN);
  EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
}  // namespace mivo
