// The event side end to end through the C interface: a runtime bootstraps
// against the scripted back end, fetches its configuration, opens the queue,
// takes events from several host threads and delivers them; a restart over the
// same data sends nothing twice. Every wait of the worker runs on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "mivo/core/events/queue.h"
#include "mivo/core/events/testing/queue_files.h"
#include "mivo/core/events/upload/batch_upload.h"
#include "mivo/core/events/upload/testing/event_batch_endpoint.h"
#include "mivo/core/requests/worker_steps.h"
#include "mivo/core/runtime/commands.h"
#include "mivo/core/runtime/events/event_steps.h"
#include "mivo/core/runtime/runtime.h"
#include "mivo/ffi/handle_registry.h"
#include "mivo_v1.h"
#include "mivo/testing/host_doubles.h"
#include "mivo/testing/library_installation.h"
#include "mivo/windows/stored_identity.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;

// What outlives one runtime: the data (documents, key, queue file), the back
// end with its ledger, and the fake clock.
struct Installation : testing::LibraryInstallation {
  Installation() : LibraryInstallation(11) {}

  // Starts a runtime and gives it a handle of the C interface.
  mivo_handle start() {
    const mivo_handle handle = LibraryInstallation::start();
    EXPECT_NE(handle, 0u);
    return handle;
  }

  bool ready() {
    std::lock_guard lock(runtime->shared().state_lock);
    const RuntimeState& s = runtime->shared().state;
    return s.ready && s.inbox.has_value();
  }
  EventRuntimeView events() {
    std::lock_guard lock(runtime->shared().state_lock);
    return runtime->shared().state.event_runtime;
  }
  std::size_t ledger_size() const { return endpoint.ledger().size(); }
};

std::vector<std::string> delivered_names(const testing::EventBatchEndpoint& endpoint) {
  std::vector<std::string> names;
  for (const testing::ReceivedBatch& b : endpoint.batches())
    names.insert(names.end(), b.event_names.begin(), b.event_names.end());
  return names;
}

TEST(EventRuntimeEndToEnd, TrackFromThreadsDeliversEachEventOnceInOrder) {
  Installation inst;
  const mivo_handle handle = inst.start();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(inst.run_until([&] { return inst.ready(); }));

  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        const std::string name = "thread" + std::to_string(t) + ".event" + std::to_string(k);
        if (mivo_track(handle, name.c_str(), "{\"step\":1}") != MIVO_OK) ++refused;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(mivo_request_delivery(handle), MIVO_OK);
  ASSERT_TRUE(inst.run_until([&] { return inst.ledger_size() == kThreads * kEach + 1; }));

  // Each event once; per thread in the order it was tracked; sequences rise
  // within each class.
  const std::vector<std::string> names = delivered_names(inst.endpoint);
  EXPECT_EQ(names.size(), std::size_t{kThreads * kEach + 1});
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  std::map<std::string, int> next;
  for (const std::string& name : names) {
    if (name == "sdk.health") continue;
    const std::string thread = name.substr(0, name.find('.'));
    const int k = std::stoi(name.substr(name.find(".event") + 6));
    EXPECT_EQ(k, next[thread]++) << name;
  }
  std::uint64_t last = 0;
  for (const testing::ReceivedBatch& b : inst.endpoint.batches()) {
    if (b.event_names.front() == "sdk.health") continue;
    for (const std::uint64_t seq : b.sequences) {
      EXPECT_GT(seq, last);
      last = seq;
    }
  }
  const EventRuntimeView v = inst.events();
  EXPECT_EQ(v.status, "ready");
  EXPECT_EQ(v.queued_events, 0u);
  EXPECT_EQ(v.pending_persistence, 0u);
  EXPECT_EQ(v.last_sequence, std::uint64_t{kThreads * kEach + 1});
  char* snapshot = nullptr;
  ASSERT_EQ(mivo_diagnostic_snapshot(handle, &snapshot), MIVO_OK);
  const std::string text(snapshot);
  mivo_string_free(snapshot);
  EXPECT_NE(text.find("\"last_sequence\":201"), std::string::npos) << text;
  EXPECT_NE(text.find("\"queued_events\":0"), std::string::npos) << text;

  // The app coming to the foreground starts a session with its two events.
  ASSERT_EQ(mivo_app_foreground(handle), MIVO_OK);
  ASSERT_EQ(mivo_request_delivery(handle), MIVO_OK);
  ASSERT_TRUE(inst.run_until([&] { return inst.ledger_size() == kThreads * kEach + 3; }));
  const std::vector<std::string> after = delivered_names(inst.endpoint);
  EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
            (std::vector<std::string>{"app.session", "app.foreground"}));

  // An idle worker passes once a minute and sends nothing.
  const std::size_t sent = inst.backend.count("POST", kEventBatchPath);
  ASSERT_TRUE(inst.fake.WaitForTimers(1));
  inst.fake.Advance(59'999ms);
  EXPECT_EQ(inst.fake.PendingTimers(), 1u);
  inst.fake.Advance(1ms);
  ASSERT_TRUE(inst.fake.WaitForTimers(1));
  EXPECT_EQ(inst.backend.count("POST", kEventBatchPath), sent);

  EXPECT_EQ(mivo_shutdown(handle, 10'000), MIVO_OK);
}

// Events the back end has not taken when the runtime stops are sent by the
// next run, each once.
TEST(EventRuntimeEndToEnd, RestartSendsNoDuplicate) {
  Installation inst;
  mivo_handle handle = inst.start();
  ASSERT_TRUE(inst.run_until([&] { return inst.ready() && inst.ledger_size() == 1; }));  // the health event
  inst.endpoint.script_reply(testing::BackendReply{.status = 503, .body = "{\"error\":\"unavailable\"}"});
  for (int k = 0; k < 30; ++k) ASSERT_EQ(mivo_track(handle, "before.restart", nullptr), MIVO_OK);
  ASSERT_TRUE(inst.run_until([&] { return inst.backend.count("POST", kEventBatchPath) == 2; }, 0));
  EXPECT_EQ(mivo_shutdown(handle, 10'000), MIVO_OK);
  inst.runtime.reset();
  ASSERT_EQ(inst.ledger_size(), 1u);

  handle = inst.start();
  ASSERT_TRUE(inst.run_until([&] { return inst.ready(); }));
  ASSERT_EQ(mivo_request_delivery(handle), MIVO_OK);
  ASSERT_TRUE(inst.run_until([&] { return inst.ledger_size() == 1 + 30 + 1; }));
  for (const testing::ReceivedBatch& b : inst.endpoint.batches()) EXPECT_EQ(b.duplicates, 0u);
  std::size_t before_restart = 0;
  for (const std::string& name : delivered_names(inst.endpoint)) before_restart += name == "before.restart";
  EXPECT_EQ(before_restart, 30u);
  EXPECT_EQ(mivo_shutdown(handle, 10'000), MIVO_OK);
}

}  // namespace
}  // namespace mivo
