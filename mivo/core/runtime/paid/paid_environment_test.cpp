/*
 * Checks the worker's paid environment on a bench with a controllable clock, a scripted platform,
 * a recording lookup transport and a log of platform calls. Table tests build a new bench for each
 * row, so one row's changes cannot affect the next. Timed sleeps run on a second thread while the
 * test thread moves the fake clock or queues a command. The log shows whether the host was asked,
 * which a returned value alone could not prove.
 */
#include "mivo/core/runtime/paid/paid_environment.h"

#include <gtest/gtest.h>

#include <thread>

#include "mivo/core/runtime/paid/paid_test_bench.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;
using paid_testing::PaidBench;

// Only the kind decides whether a sleep is interrupted, so the table below reuses this command and
// overwrites its kind.
QueuedCommand referral_command() {
  QueuedCommand command;
  command.kind = CommandKind::redeem_referral_code;
  command.text = "ABCDEFGH";
  return command;
}

// Adds the command under the lock but wakes nobody, which suits cases where it is already queued
// before the sleep begins.
void queue(PaidBench& b, QueuedCommand command) {
  std::lock_guard lock(b.c.shared->state_lock);
  b.c.shared->state.commands.push_back(std::move(command));
}

// Matches by prefix because an entry can carry arguments after the call's name, as the route entry
// does with host and port.
std::size_t logged(const PaidBench& b, std::string_view prefix) {
  std::size_t n = 0;
  for (const std::string& entry : b.log->entries()) n += entry.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(WorkerPaidEnvironment, RouteTargetFromTheOrigin) {
  struct Row {
    const char* origin;
    std::optional<std::string> host;
    std::uint16_t port;
  };
  // The first row loses its brackets and keeps port 8443; the other two name no port and get 443
  // or 80 from their scheme.
  const Row rows[] = {
      {"https://[2001:db8::1]:8443", "2001:db8::1", 8443},
      {"https://backend.test", "backend.test", 443},
      {"http://backend.test", "backend.test", 80},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.origin);
    PaidBench b;
    // Must come before the environment is built, since the constructor derives the route target
    // from it.
    b.c.settings.server_origin = row.origin;
    b.step->state.on = true;
    WorkerPaidEnvironment env(b.c, b.step->state, *b.platform, nullptr);
    ASSERT_TRUE(env.back_end());
    EXPECT_EQ(env.back_end()->host, row.host);
    EXPECT_EQ(env.back_end()->port, row.port);
    b.route = RouteInterface{.description = "Wintun Userspace Tunnel", .if_type = 6, .tunnel_type = 0};
    EXPECT_EQ(env.route_gate(), RouteGate::vpn);
    // Shows that the platform was asked about the parsed target. For the first row the entry ends
    // in "2001:db8::1:8443".
    EXPECT_EQ(b.log->entries().back(),
              "platform.route_interface " + std::string(*row.host) + ":" + std::to_string(row.port));
  }
}

TEST(WorkerPaidEnvironment, PaidEnabledTable) {
  struct Row {
    const char* name;
    std::function<void(PaidBench&)> change;
    bool want;
  };
  // The first row is the control, and the others each break one condition. The two deadline rows
  // move one clock by 3,600,000 ms, an hour, and leave the other alone, so either deadline is
  // enough to close the gate.
  const std::vector<Row> rows = {
      {"everything on", [](PaidBench&) {}, true},
      {"sdk off", [](PaidBench& b) { b.configure({"paid_attribution"}); }, false},
      {"paid_attribution off", [](PaidBench& b) { b.configure({"sdk"}); }, false},
      {"no configuration", [](PaidBench& b) { b.c.config = ConfigSlot{}; }, false},
      {"wall deadline past, monotonic ahead",
       [](PaidBench& b) { b.clock->set_wall(paid_testing::kWall + 3'600'000); }, false},
      {"monotonic deadline past, wall ahead", [](PaidBench& b) { b.clock->advance_monotonic(3'600'000); }, false},
      {"step off", [](PaidBench& b) { b.step->state.on = false; }, false},
      {"failure code recorded",
       [](PaidBench& b) { b.step->state.failure_code = "paid_evidence_unreadable"; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PaidBench b;
    // Set before the row's change, so that the "step off" row can undo it.
    b.step->state.on = true;
    row.change(b);
    WorkerPaidEnvironment env(b.c, b.step->state, *b.platform, nullptr);
    EXPECT_EQ(env.paid_enabled(), row.want);
  }
}

TEST(WorkerPaidEnvironment, SleepsAndCancellation) {
  {
    SCOPED_TRACE("span 0, nothing queued");
    PaidBench b;
    WorkerPaidEnvironment env(b.c, b.step->state, *b.platform, nullptr);
    EXPECT_TRUE(env.sleep_ms(0));
    EXPECT_FALSE(env.is_cancelled());
  }
  // Only a queued referral command cuts the round short; the other commands
  // wait for the worker's next pass.
  struct Queued {
    CommandKind kind;
    bool cancels;
  };
  for (const Queued& q : {Queued{CommandKind::redeem_referral_code, true}, Queued{CommandKind::incoming_link, true},
                          Queued{CommandKind::claim_installer_token, true},
                          Queued{CommandKind::continue_without_referral_code, true},
                          Queued{CommandKind::acknowledge_safe_route, false},
                          Queued{CommandKind::set_customer_user_id, false},
                          Queued{CommandKind::reset_local_state, false}}) {
    SCOPED_TRACE("command queued: " + std::to_string(static_cast<int>(q.kind)));
    PaidBench b;
    QueuedCommand command = referral_command();
    command.kind = q.kind;
    queue(b, std::move(command));
    WorkerPaidEnvironment env(b.c, b.step->state, *b.platform, nullptr);
    // A span of 0 starts no wait, so this result comes from the check made beforehand.
    EXPECT_EQ(env.sleep_ms(0), !q.cancels);
    EXPECT_EQ(env.is_cancelled(), q.cancels);
    // The long sleep is tried only for kinds that cancel. With any other kind it would block, as
    // nothing here advances the clock.
    if (q.cancels) {
      EXPECT_FALSE(env.sleep_ms(5'000));
    }
    {
      std::lock_guard lock(b.c.shared->state_lock);
      b.c.shared->state.commands.clear();  // the worker took it
    }
    // Cancellation is not latched: it reads the queue each time and clears once the command is
    // gone.
    EXPECT_FALSE(env.is_cancelled());
  }
  {
    SCOPED_TRACE("stopping");
    PaidBench b;
    {
      // The inner scope releases the lock before the environment's calls, which take it
      // themselves.
      std::lock_guard lock(b.c.shared->state_lock);
      b.c.shared->state.stopping = true;
    }
    WorkerPaidEnvironment env(b.c, b.step->state, *b.platform, nullptr);
    EXPECT_TRUE(env.is_cancelled());
    EXPECT_FALSE(env.sleep_ms(1'000));
  }
}

// The whole span passes on the fake clock; a wake-up with nothing queued does
// not end the wait early.
TEST(WorkerPaidEnvironment, SleepRunsOnTheWaitClock) {
  PaidBench b;
  WorkerPaidEnvironment env(b.c, b.step->state, *b.platform, nullptr);
  // Starts as the opposite of the expected result, so the thread has to set it.
  bool slept = false;
  std::thread sleeper([&] { slept = env.sleep_ms(2'500); });
  // The sleeper must have armed its timer first. An advance made earlier would not count towards
  // its span, and the join could hang.
  ASSERT_TRUE(b.waits.WaitForTimers(1));
  {
    std::unique_lock lock(b.c.shared->state_lock);
    b.c.shared->wake_worker(lock);  // spurious as far as the sleep goes
  }
  // The two advances add up to exactly 2,500 ms, so only the second one reaches the deadline.
  b.waits.Advance(2'499ms);
  b.waits.Advance(1ms);
  // Joining first makes it valid to read the flag the other thread wrote.
  sleeper.join();
  EXPECT_TRUE(slept);
}

TEST(WorkerPaidEnvironment, QueuedCommandEndsTheSleep) {
  PaidBench b;
  WorkerPaidEnvironment env(b.c, b.step->state, *b.platform, nullptr);
  bool slept = true;
  // The clock never moves in this test, so the queued command is the only thing that can end the
  // 60,000 ms wait.
  std::thread sleeper([&] { slept = env.sleep_ms(60'000); });
  ASSERT_TRUE(b.waits.WaitForTimers(1));
  {
    std::unique_lock lock(b.c.shared->state_lock);
    // Pushed under the lock before the wake-up, so the sleeper finds the command when it tests its
    // predicate again.
    b.c.shared->state.commands.push_back(referral_command());
    b.c.shared->wake_worker(lock);
  }
  sleeper.join();
  EXPECT_FALSE(slept);
}

TEST(WorkerPaidEnvironment, OverridesWinWithoutAskingTheHost) {
  PaidOverrides overrides{.lookup_address = "198.51.100.9",
                          .device_signals = WindowsDeviceSignals{.schema_version = 1, .os = {.build = 22631}},
                          .route_gate = RouteGate::direct,
                          .tpm_attestation = LocalTestTpm::local_test_trusted};
  PaidBench b;
  WorkerPaidEnvironment env(b.c, b.step->state, *b.platform, &overrides);
  EXPECT_EQ(env.route_gate(), RouteGate::direct);
  EXPECT_EQ(env.device_signals().os.build, 22631u);
  EXPECT_EQ(env.local_test_tpm(), LocalTestTpm::local_test_trusted);
  const std::vector<LookupProvider> providers = {
      LookupProvider{.provider = LookupProviderKind::ip_api_free_v1, .endpoint = "https://one.test/json"}};
  // The status matters less here than the request it leaves behind, whose URL shows which address
  // was looked up.
  EXPECT_EQ(env.ip_lookup("192.0.2.7", providers).status, LookupStatus::unavailable);
  ASSERT_EQ(b.lookup->requests().size(), 1u);
  EXPECT_NE(b.lookup->requests()[0].url.find("198.51.100.9"), std::string::npos);
  // The caller's address must not appear at all, as the override replaces it before the provider
  // runs.
  EXPECT_EQ(b.lookup->requests()[0].url.find("192.0.2.7"), std::string::npos);
  // Zero entries prove that the overrides are used without asking the platform, not merely
  // preferred over its answer.
  EXPECT_EQ(logged(b, "platform.route_interface"), 0u);
  EXPECT_EQ(logged(b, "platform.device_signals"), 0u);
  EXPECT_EQ(logged(b, "platform.tpm"), 0u);

  // Without overrides the host answers.
  WorkerPaidEnvironment plain(b.c, b.step->state, *b.platform, nullptr);
  EXPECT_EQ(plain.route_gate(), RouteGate::unavailable);
  (void)plain.device_signals();
  // The local test TPM has no host fallback, so without overrides there is none.
  EXPECT_EQ(plain.local_test_tpm(), std::nullopt);
  // The same bench logged none of these calls before, so the single entry belongs to the
  // environment without overrides.
  EXPECT_EQ(logged(b, "platform.route_interface"), 1u);
  EXPECT_EQ(logged(b, "platform.device_signals"), 1u);
}

}  // namespace
}  // namespace mivo
