#include "mivo/core/runtime/events/event_steps.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mivo/core/events/testing/fault_vfs.h"
#include "mivo/core/events/testing/queue_files.h"
#include "mivo/core/events/upload/batch_upload.h"
#include "mivo/core/events/upload/testing/event_batch_endpoint.h"
#include "mivo/core/runtime/commands.h"
#include "mivo/testing/host_doubles.h"
#include "mivo/testing/config_states.h"

namespace mivo {
namespace {

using testing::EventBatchEndpoint;
using testing::FaultCall;
using testing::ScriptedBackend;

const bool kInstalled = (testing::fault_vfs_install(), true);

constexpr std::uint64_t kWall = 1'700'000'000'000;
constexpr std::uint64_t kMono = 5'000'000;
constexpr std::string_view kInstallationId = "ins_0123456789abcdef0123456789abcdef";
constexpr std::string_view kActivationId = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

// The identity's reservation as the worker sees it, with a switch to refuse it.
class ReservingIdentity final : public LocalIdentity {
 public:
  explicit ReservingIdentity(std::shared_ptr<const InstallationKey> key) : key_(std::move(key)) {}
  Checked<InstallationState, IdentityFailure> load_local_state() override {
    return IdentityFailure{IdentityFailureKind::storage, Failure{"not loaded here"}};
  }
  Checked<void, IdentityFailure> reserve_event_sequence(InstallationState& state, std::uint64_t needed) override {
    if (refuse) return IdentityFailure{IdentityFailureKind::storage, Failure{"identity storage failed"}};
    reservations.push_back(needed);
    state.sequence_reserved = std::max(state.sequence_reserved, needed + 1023);
    return {};
  }
  std::shared_ptr<const InstallationKey> installation_key() const override { return key_; }

  bool refuse = false;
  std::vector<std::uint64_t> reservations;

 private:
  std::shared_ptr<const InstallationKey> key_;
};

ConfigState config_with(const std::vector<std::string>& on) {
  return testing::test_config_with(on, {.wall_ms = kWall, .monotonic_ms = kMono});
}

// Forwards to the back end and runs a test's action after each send.
class HookTransport final : public HttpTransport {
 public:
  explicit HookTransport(std::unique_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}
  TransportResult send(const HttpRequest& request) override {
    TransportResult r = inner_->send(request);
    if (after) after();
    return r;
  }
  std::function<void()> after;

 private:
  std::unique_ptr<HttpTransport> inner_;
};

struct Options {
  QueueLimits limits{};
  bool activation = false;
  std::vector<std::string> modules{"sdk", "event_ingestion", "activity"};
};

// A worker context whose event seams are the real ones, over a queue file in a
// temporary directory and the scripted back end, on a scripted clock.
struct EventBench {
  explicit EventBench(Options options = {}) {
    EXPECT_TRUE(kInstalled);
    key = keys.create_key()->key;
    backend.register_installation(std::string(kInstallationId), *key->public_key());
    c.shared = std::make_shared<RuntimeShared>(clock, crypto, nullptr);
    c.host.crypto = crypto;
    c.host.clock = clock;
    c.host.transport = backend.checked_transport();
    auto owned = std::make_unique<ReservingIdentity>(key);
    identity = owned.get();
    c.host.identity = std::move(owned);
    c.settings = {.server_origin = backend.origin(), .app_key = "pk_test", .app_key_fingerprint = "",
                  .app_id = "com.norvale.app", .app_version = "2.4.0", .environment = SdkEnvironment::staging};
    InstallationState s = testing::test_installation_state();
    s.installation = InstallationRecord{.installation_id = std::string(kInstallationId),
                                        .product_family_id = "pf",
                                        .app_variant_id = "av",
                                        .personal_link = "https://r.example.test/r/ABCDEFGH",
                                        .referral_code = "ABCDEFGH"};
    s.activated_at = "2026-01-01T00:00:00Z";
    if (options.activation) s.activation_event_id = std::string(kActivationId);
    s.credential_protection = "tpm";
    c.installation = std::move(s);
    c.config.state = config_with(options.modules);
    c.seams.paid_events_delivered = [this](WorkerContext&, const std::vector<std::string>& names) {
      paid.push_back(names);
    };
    c.seams.event_shutdown = nullptr;
    QueueFileCalls file_calls = system_queue_file_calls();
    file_calls.rename = [this](const std::string& from, const std::string& to) {
      if (before_rename) before_rename(from);
      return system_queue_file_calls().rename(from, to);
    };
    install_event_steps(c.seams, EventStepParts{.queue_path = path, .limits = options.limits, .file_calls = file_calls});
  }
  ~EventBench() { testing::fault_vfs_disarm(); }

  void open() { c.seams.event_open_queue(c); }
  void pass() { c.seams.event_drain(c, false); }
  void deliver() { c.seams.event_delivery(c); }
  std::uint64_t now() const { return clock->now().monotonic_ms; }

  EventOutcomeKind push(std::string name, const HostCrypto* with = nullptr, std::vector<EventProperty> properties = {}) {
    std::lock_guard lock(c.shared->state_lock);
    RuntimeState& s = c.shared->state;
    if (!s.inbox) return EventOutcomeKind::rejected;
    const EventContext context{.clock = *clock, .crypto = with ? *with : *crypto, .versions = s.event_versions};
    return event_build_envelope(*s.inbox, context, EventKind::custom, name, std::move(properties), std::nullopt).kind;
  }
  EventRuntimeView view() {
    std::lock_guard lock(c.shared->state_lock);
    c.seams.event_publish(c, c.shared->state);
    return c.shared->state.event_runtime;
  }
  std::optional<SdkError> fatal() {
    std::lock_guard lock(c.shared->state_lock);
    return c.shared->state.fatal_error;
  }
  std::vector<std::string> delivered_names() const {
    std::vector<std::string> names;
    for (const testing::ReceivedBatch& b : endpoint.batches())
      names.insert(names.end(), b.event_names.begin(), b.event_names.end());
    return names;
  }
  // Delivers until the back end has nothing more to take.
  void deliver_all() {
    for (int i = 0; i < 50 && c.event_delivery_timer && *c.event_delivery_timer <= now(); ++i) deliver();
  }

  testing::TempDir dir;
  std::string path = dir.file("event_queue.sqlite3");
  testing::MemoryKeyProvider keys;
  std::shared_ptr<const InstallationKey> key;
  ScriptedBackend backend{"com.norvale.app"};
  EventBatchEndpoint endpoint{backend};
  std::shared_ptr<testing::ScriptedHostClock> clock =
      std::make_shared<testing::ScriptedHostClock>(ClockReading{std::string("1"), kWall, kMono});
  std::shared_ptr<testing::SeededCrypto> crypto = std::make_shared<testing::SeededCrypto>(7);
  ReservingIdentity* identity = nullptr;
  WorkerContext c;
  std::vector<std::vector<std::string>> paid;
  // Runs before each rename that sets a queue file aside.
  std::function<void(const std::string& from)> before_rename;
};

// Runs `body` in a child process of this one and gives its wait status.
int status_of_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(EventSteps, OpenMakesTheInboxPostsHealthAndArmsDelivery) {
  EventBench b;
  b.open();
  EventRuntimeView v = b.view();
  EXPECT_TRUE(v.active);
  EXPECT_EQ(v.status, "ready");
  EXPECT_EQ(v.pending_persistence, 1u);  // the sdk.health event
  EXPECT_EQ(b.c.event_delivery_timer, b.now());
  b.pass();
  b.deliver();
  EXPECT_EQ(b.delivered_names(), std::vector<std::string>{"sdk.health"});
  EXPECT_EQ(b.view().queued_events, 0u);
  // Before each stored event the identity covered its sequence number.
  EXPECT_EQ(b.identity->reservations, std::vector<std::uint64_t>{1});
}

// 600 events while the worker is busy: the inbox keeps 512, and each pass
// stores 64 of them.
TEST(EventSteps, StoresAtMost64EventsAPass) {
  EventBench b;
  b.open();
  b.pass();  // the health event
  int kept = 0, refused = 0;
  for (int i = 0; i < 600; ++i) {
    const EventOutcomeKind k = b.push("screen.view");
    if (k == EventOutcomeKind::accepted) ++kept;
    if (k == EventOutcomeKind::pending_full) ++refused;
  }
  EXPECT_EQ(kept, 512);
  EXPECT_EQ(refused, 88);
  for (std::uint64_t pass = 1; pass <= 8; ++pass) {
    b.pass();
    const EventRuntimeView v = b.view();
    EXPECT_EQ(v.pending_persistence, 512 - 64 * pass) << pass;
    EXPECT_EQ(v.queued_events, 1 + 64 * pass) << pass;
    EXPECT_EQ(v.last_sequence, 1 + 64 * pass) << pass;
  }
}

// An event that clashes with a stored one (same event ID, other content) is
// dropped alone; the queue, its file and the other events stay.
TEST(EventSteps, ConflictingEventCostsOnlyItself) {
  EventBench b;
  b.open();
  b.pass();
  testing::FixedRandomCrypto same_ids(0x42);
  ASSERT_EQ(b.push("first", &same_ids), EventOutcomeKind::accepted);
  b.pass();
  ASSERT_EQ(b.push("second", &same_ids), EventOutcomeKind::accepted);
  ASSERT_EQ(b.push("third"), EventOutcomeKind::accepted);
  b.pass();
  const EventRuntimeView v = b.view();
  EXPECT_TRUE(v.active);
  EXPECT_EQ(v.status, "ready");
  EXPECT_EQ(v.code, std::nullopt);
  EXPECT_EQ(v.queued_events, 3u);
  EXPECT_EQ(v.pending_persistence, 0u);
  EXPECT_TRUE(testing::file_exists(b.path));
  // Track keeps working: the inbox is still there.
  EXPECT_EQ(b.push("fourth"), EventOutcomeKind::accepted);
  b.deliver_all();
  EXPECT_EQ(b.delivered_names(), (std::vector<std::string>{"sdk.health", "first", "third"}));
}

// An event too large for any batch is dropped, and the inbox behind it drains.
TEST(EventSteps, UnstorableEventIsDroppedAndTheInboxDrains) {
  EventBench b({.limits = {.max_batch_bytes = 1'500}});
  b.open();
  b.pass();
  std::vector<EventProperty> blobs;
  for (const char* name : {"a", "b", "c", "d"}) blobs.push_back({.name = name, .value = std::string(500, 'x')});
  ASSERT_EQ(b.push("big", nullptr, std::move(blobs)), EventOutcomeKind::accepted);
  ASSERT_EQ(b.push("small"), EventOutcomeKind::accepted);
  b.pass();
  const EventRuntimeView v = b.view();
  EXPECT_EQ(v.pending_persistence, 0u);
  EXPECT_EQ(v.queued_events, 2u);
  EXPECT_EQ(b.c.event_persist_timer, std::nullopt);
}

// A full queue holds the event taken, retries on the back-off, and stores it
// (and the activation event that found no room) once a delivery made room.
TEST(EventSteps, FullQueueHoldsTheEventUntilRoomIsMade) {
  EventBench b({.limits = {.max_events = 2}, .activation = true});
  b.open();  // app.activation takes the first place
  b.pass();  // the health event the second
  ASSERT_EQ(b.push("waiting"), EventOutcomeKind::accepted);
  ASSERT_EQ(b.push("behind"), EventOutcomeKind::accepted);
  b.pass();
  EventRuntimeView v = b.view();
  EXPECT_EQ(v.pending_persistence, 2u);  // one held, one in the inbox
  EXPECT_EQ(b.c.event_persist_timer, b.now() + 250);
  // Not due yet: nothing is taken.
  b.pass();
  EXPECT_EQ(b.c.event_persist_timer, b.now() + 250);
  b.clock->advance(250);
  b.pass();
  EXPECT_EQ(b.c.event_persist_timer, b.now() + 500);
  EXPECT_EQ(b.view().pending_persistence, 2u);
  // Delivery frees the queue; storing resumes after the back-off.
  b.deliver_all();
  EXPECT_EQ(b.delivered_names(), (std::vector<std::string>{"app.activation", "sdk.health"}));
  b.clock->advance(500);
  b.pass();
  v = b.view();
  EXPECT_EQ(v.pending_persistence, 0u);
  EXPECT_EQ(v.queued_events, 2u);
  b.deliver_all();
  EXPECT_EQ(b.delivered_names(),
            (std::vector<std::string>{"app.activation", "sdk.health", "waiting", "behind"}));
}

TEST(EventSteps, ActivationStoredAfterADeliveryMadeRoom) {
  EventBench b({.limits = {.max_events = 1}, .activation = true});
  // Another event takes the only place before the activation is recorded.
  b.identity->refuse = true;
  b.open();
  b.identity->refuse = false;
  b.pass();  // the health event
  EXPECT_EQ(b.view().queued_events, 1u);
  b.deliver();  // delivers sdk.health; the activation follows at once
  EXPECT_EQ(b.view().queued_events, 1u);
  b.deliver_all();
  EXPECT_EQ(b.delivered_names(), (std::vector<std::string>{"sdk.health", "app.activation"}));
}

// An installation activated after its queue opened: the open queue takes the
// activation event when told, once however often it is told.
TEST(EventSteps, ActivationAfterTheOpenIsRecordedOnce) {
  EventBench b;
  b.open();
  b.pass();  // the health event
  ASSERT_TRUE(b.c.seams.event_record_activation);
  b.c.seams.event_record_activation(b.c);  // nothing to record yet
  EXPECT_EQ(b.view().queued_events, 1u);
  b.c.installation->activation_event_id = std::string(kActivationId);
  b.c.seams.event_record_activation(b.c);
  b.c.seams.event_record_activation(b.c);
  EXPECT_EQ(b.view().queued_events, 2u);
  b.deliver_all();
  EXPECT_EQ(b.delivered_names(), (std::vector<std::string>{"sdk.health", "app.activation"}));
}

// A delivery step that fails in storage backs off 250, 500, 1000 ms; an idle
// outcome clears the count.
TEST(EventSteps, DeliveryFailuresBackOff) {
  EventBench b;
  b.open();
  b.pass();
  for (std::uint64_t wait : {250u, 500u, 1000u}) {
    testing::fault_vfs_arm(FaultCall::write, 1, SQLITE_IOERR_WRITE);
    b.clock->advance(10);
    b.deliver();
    ASSERT_TRUE(testing::fault_vfs_fired());
    EXPECT_EQ(b.c.event_delivery_timer, b.now() + wait);
    EXPECT_EQ(b.view().status, "degraded");
    EXPECT_EQ(b.view().code, "local_provider_failure");
  }
  testing::fault_vfs_disarm();
  b.clock->advance(1000);
  b.deliver_all();  // delivered, then idle
  EXPECT_EQ(b.view().status, "ready");
  EXPECT_EQ(b.c.event_delivery_timer, std::nullopt);
}

TEST(EventSteps, NoAllowedClassKeepsTheTimerOff) {
  EventBench b({.modules = {"sdk"}});
  b.open();
  b.pass();
  b.deliver();
  EXPECT_EQ(b.c.event_delivery_timer, std::nullopt);
  EXPECT_EQ(b.backend.count("POST", kEventBatchPath), 0u);
}

// The paid step hears only of batches the queue settled as delivered: a
// failed acknowledgement fires nothing, and the resent batch, answered as
// duplicates, fires once.
TEST(EventSteps, PaidHookFiresOnlyAfterDelivery) {
  EventBench b;
  auto hook = std::make_unique<HookTransport>(std::move(b.c.host.transport));
  HookTransport& transport = *hook;
  b.c.host.transport = std::move(hook);
  b.open();
  ASSERT_EQ(b.push("purchase"), EventOutcomeKind::accepted);
  b.pass();
  b.deliver();  // the health event's batch
  ASSERT_EQ(b.paid, (std::vector<std::vector<std::string>>{{"sdk.health"}}));
  transport.after = [] { testing::fault_vfs_arm(FaultCall::write, 1, SQLITE_IOERR_WRITE); };
  b.deliver();
  ASSERT_TRUE(testing::fault_vfs_fired());
  transport.after = nullptr;
  EXPECT_EQ(b.paid.size(), 1u);
  EXPECT_EQ(b.c.event_delivery_timer, b.now() + 250);
  ASSERT_EQ(b.endpoint.batches().size(), 2u);
  EXPECT_EQ(b.endpoint.batches()[1].accepted, 1u);

  b.clock->advance(250);
  b.deliver();
  ASSERT_EQ(b.endpoint.batches().size(), 3u);
  EXPECT_EQ(b.endpoint.batches()[2].duplicates, 1u);
  EXPECT_EQ(b.paid, (std::vector<std::vector<std::string>>{{"sdk.health"}, {"purchase"}}));
  b.deliver_all();
  EXPECT_EQ(b.paid.size(), 2u);
}

// A queue file with a broken page is set aside with its companions, only the
// newest damaged generation stays, and a fresh queue continues above the
// reserved sequence with one health event that reports the incident.
TEST(EventSteps, BrokenPageIsSetAsideAndReported) {
  EventBench b;
  {
    QueueResult<EventQueue> made = open_event_queue(
        b.path, {std::string(kInstallationId), b.c.installation->bootstrap_generation, b.c.installation->key_thumbprint},
        {}, kWall);
    ASSERT_TRUE(made);
  }
  std::string broken = testing::read_file(b.path);
  ASSERT_GE(broken.size(), 4096u * 3);
  for (std::size_t i = 4096 * 2; i < 4096 * 3; ++i) broken[i] = static_cast<char>(i * 7);
  testing::write_file(b.path, broken);
  testing::write_file(b.path + "-wal", "");
  testing::write_file(b.path + "-shm", "");
  testing::write_file(b.path + ".corrupt-17", "older generation");
  b.c.installation->sequence_reserved = 2'000;

  b.open();
  const std::string aside = b.path + ".corrupt-" + std::to_string(kWall);
  EXPECT_EQ(testing::read_file(aside), broken);
  EXPECT_TRUE(testing::file_exists(aside + "-wal"));
  EXPECT_TRUE(testing::file_exists(aside + "-shm"));
  EXPECT_FALSE(testing::file_exists(b.path + ".corrupt-17"));
  EventRuntimeView v = b.view();
  EXPECT_TRUE(v.active);
  EXPECT_EQ(v.status, "ready");
  EXPECT_EQ(v.storage_incident, "event_queue_corrupt");
  EXPECT_EQ(v.pending_persistence, 1u);

  b.pass();
  b.deliver_all();
  const std::vector<testing::ReceivedBatch> batches = b.endpoint.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].event_names, std::vector<std::string>{"sdk.health"});
  EXPECT_EQ(batches[0].sequences, std::vector<std::uint64_t>{2'001});
  EXPECT_NE(batches[0].body.find("\"storage_incident\":\"event_queue_corrupt\""), std::string::npos);
}

// The process ends between the quarantine's rename of the damaged queue file
// and that of its "-wal" log, which still holds committed events. The start
// after it opens a fresh, valid queue; the stale log joins the quarantined
// file and none of its events reaches the new queue.
TEST(EventSteps, CrashBetweenTheQuarantineRenamesKeepsTheStaleLogAside) {
  EventBench b;
  // A writer that died with its last events still in the log.
  int status = status_of_child([&] {
    b.open();
    for (int i = 0; i < 5; ++i) b.push("before.crash");
    b.pass();
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string stale_log = testing::read_file(b.path + "-wal");
  ASSERT_FALSE(stale_log.empty());
  testing::write_file(b.path, std::string(8192, '\x5a'));
  // The next start finds the damage and ends as it moves the log aside.
  b.before_rename = [](const std::string& from) {
    if (from.ends_with("-wal")) ::kill(::getpid(), SIGKILL);
  };
  status = status_of_child([&] { b.open(); });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  b.before_rename = nullptr;
  const std::string aside = b.path + ".corrupt-" + std::to_string(kWall);
  ASSERT_EQ(testing::read_file(aside), std::string(8192, '\x5a'));
  ASSERT_FALSE(testing::file_exists(b.path));
  ASSERT_EQ(testing::read_file(b.path + "-wal"), stale_log);

  // The start after that.
  b.open();
  EXPECT_TRUE(testing::file_exists(aside + "-wal"));
  EXPECT_EQ(testing::read_file(aside + "-wal"), stale_log);
  EventRuntimeView v = b.view();
  EXPECT_TRUE(v.active);
  EXPECT_EQ(v.status, "ready");
  EXPECT_EQ(v.queued_events, 0u);
  b.pass();
  b.deliver_all();
  EXPECT_EQ(b.delivered_names(), std::vector<std::string>{"sdk.health"});
  // What is left at the path is a queue of this installation that opens again.
  b.c.seams.event_close(b.c);
  QueueResult<EventQueue> reopened = open_event_queue(
      b.path, {std::string(kInstallationId), b.c.installation->bootstrap_generation, b.c.installation->key_thumbprint},
      {}, kWall);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(queue_read_stats(*reopened)->event_count, 0);
}

// A queue written by a newer library: the runtime fails with newer_schema,
// nothing retries on a timer, and commands answer the error.
TEST(EventSteps, NewerSchemaIsFatalWithoutATimer) {
  EventBench b;
  testing::make_database(b.path, 2, 0, "CREATE TABLE t (x);");
  b.open();
  const EventRuntimeView v = b.view();
  EXPECT_FALSE(v.active);
  EXPECT_EQ(v.status, "failed");
  EXPECT_EQ(v.code, "queue_newer_schema");
  EXPECT_EQ(b.c.event_reopen_timer, std::nullopt);
  EXPECT_EQ(b.c.event_delivery_timer, std::nullopt);
  ASSERT_TRUE(b.fatal());
  EXPECT_EQ(b.fatal()->kind(), SdkErrorKind::newer_schema);
  Checked<void, SdkError> answer = runtime_request_delivery(*b.c.shared);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.failure().kind(), SdkErrorKind::newer_schema);
  EXPECT_TRUE(testing::file_exists(b.path));
}

// An identity reload closes the queue and drops the inbox but keeps the file;
// the stored events are there when it opens again.
TEST(EventSteps, ReloadClosesWithoutDeleting) {
  EventBench b;
  b.open();
  ASSERT_EQ(b.push("kept"), EventOutcomeKind::accepted);
  b.pass();
  ASSERT_EQ(b.push("dropped"), EventOutcomeKind::accepted);
  b.c.seams.event_close(b.c);
  EventRuntimeView v = b.view();
  EXPECT_FALSE(v.active);
  EXPECT_EQ(v.status, "stopped");
  EXPECT_EQ(v.pending_persistence, 0u);
  EXPECT_EQ(b.c.event_delivery_timer, std::nullopt);
  EXPECT_TRUE(testing::file_exists(b.path));
  b.open();
  b.pass();
  v = b.view();
  EXPECT_EQ(v.queued_events, 3u);  // health, kept, and the new health event
  EXPECT_EQ(v.last_sequence, 3u);
}

// At shutdown every inbox event is stored, whatever the limit of a pass, and
// the queue is checkpointed and closed.
TEST(EventSteps, ShutdownStoresEveryEventThenCloses) {
  EventBench b;
  b.open();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(b.push("late"), EventOutcomeKind::accepted);
  b.c.seams.event_shutdown(b.c);
  EXPECT_FALSE(b.c.seams.event_queue_open(b.c));
  EXPECT_EQ(b.c.event_delivery_timer, std::nullopt);
  EXPECT_TRUE(!testing::file_exists(b.path + "-wal") || testing::read_file(b.path + "-wal").empty());
  testing::RawConnection raw(b.path);
  EXPECT_EQ(raw.query_int("SELECT COUNT(*) FROM events"), 201);
}

// A fresh queue continues above the identity's reservation; at the last
// JavaScript-safe number nothing more can be numbered and the runtime says so.
TEST(EventSteps, ExhaustedSequenceFailsTheRuntime) {
  EventBench b;
  b.c.installation->sequence_reserved = kQueueSafeMax;
  b.open();
  EXPECT_EQ(b.push("late"), EventOutcomeKind::sequence_exhausted);
  const EventRuntimeView v = b.view();
  EXPECT_TRUE(v.active);
  EXPECT_EQ(v.status, "failed");
  EXPECT_EQ(v.code, "event_sequence_exhausted");
  EXPECT_EQ(v.pending_persistence, 0u);
}

}  // namespace
}  // namespace mivo
