/*
 * Exercises a runtime from its start to its shutdown, partly with the real worker thread and
 * partly with a WorkerContext that the test drives by hand on its own thread. The threaded tests
 * pin the worker's name and stack, its idle rhythm and the bounded shutdown; the others call the
 * reload, step and command functions directly and look at the context and the shared state
 * afterwards. Where a limit or a timer matters, a fake clock is moved forward instead of sleeping.
 * A test that lets a blocked worker go has to release it and wait for its seams to be destroyed
 * before it checks the end result, since that worker outlives the shutdown.
 */
#include "mivo/core/runtime/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/clock.h"
#include "mivo/core/identity/documents.h"
#include "mivo/core/platform/host/checked_transport.h"
#include "mivo/core/runtime/commands.h"
#include "mivo/testing/backed_runtime.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;

RuntimeOptions valid_options() {
  return {.server_origin = "https://api.example.test", .app_key = "pk_test", .app_id = "com.norvale.app",
          .app_version = "1.0.0", .environment = SdkEnvironment::development};
}

// Gives the same answer on every load and counts the loads, so that a test can tell a reload that
// read the identity from one that went without.
class CountingIdentity final : public LocalIdentity {
 public:
  explicit CountingIdentity(Checked<InstallationState, IdentityFailure> answer) : answer_(std::move(answer)) {}
  Checked<InstallationState, IdentityFailure> load_local_state() override {
    ++loads;
    return answer_;
  }
  int loads = 0;

 private:
  Checked<InstallationState, IdentityFailure> answer_;
};

// Builds a host whose transport answers every request with status 503 and whose identity loads the
// standard test state. It sets no document store. A test may still replace the clock, the identity
// or the store, as long as it does so before runtime_start takes the host.
RuntimeHost test_host(std::shared_ptr<testing::FakeHostClock> clock) {
  auto raw = std::make_shared<testing::ScriptedRawTransport>([](const RawRequest&) -> RawResult {
    return RawResponse{.status = 503};
  });
  RuntimeHost host;
  host.crypto = std::make_shared<testing::FixedRandomCrypto>(0);
  host.clock = clock;
  host.transport = std::make_unique<CheckedTransport>(raw, PlainHttpPolicy::https_only, nullptr,
                                                      [] { return std::chrono::nanoseconds(0); });
  host.identity = std::make_unique<CountingIdentity>(testing::test_installation_state());
  return host;
}

// Passes on the name and stack size of the thread that calls it. The worker does the notifying, so
// this is the worker thread seen from inside.
class RecordingNotifier final : public ChangeNotifier {
 public:
  explicit RecordingNotifier(std::promise<std::pair<std::string, std::size_t>>* seen) : seen_(seen) {}
  void notify(ChangeKind) override {
    if (!seen_) return;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_attr_t attributes;
    std::size_t stack = 0;
    // The attributes are filled in only on success, so they are destroyed only in this branch. On
    // failure the size stays 0 and the test's lower bound catches it.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
    // A promise can be set only once, and a second set_value would throw on the worker thread.
    // Swapping the pointer for null first makes later notifications return at the check above.
    std::exchange(seen_, nullptr)->set_value({name, stack});
  }

 private:
  std::promise<std::pair<std::string, std::size_t>>* seen_;
};

// Global because ThreadCreate is a plain function pointer, and a lambda with captures does not
// convert to one.
std::size_t g_requested_stack = 0;

// Notes the stack size that was asked for and then creates the thread for real. The request can so
// be checked exactly, while the size the thread ends up with only has a lower bound.
int create_recording_stack(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*), void* arg) {
  pthread_attr_getstacksize(attributes, &g_requested_stack);
  return pthread_create(thread, attributes, entry, arg);
}

TEST(RuntimeThread, NameAndStackSeenFromInside) {
  auto clock = std::make_shared<testing::FakeHostClock>();
  std::promise<std::pair<std::string, std::size_t>> seen;
  auto started = runtime_start(valid_options(), test_host(clock), std::make_unique<RecordingNotifier>(&seen),
                               WorkerParts{.create_thread = create_recording_stack});
  ASSERT_TRUE(started.ok());
  // Blocks until the worker's first notification; if none came, the test would hang here and not
  // fail.
  const auto [name, stack] = seen.get_future().get();
  EXPECT_EQ(name, "mivo-worker");
  EXPECT_EQ(g_requested_stack, kWorkerStackBytes);
  // The C library may hand out a larger cached stack, never a smaller one.
  EXPECT_GE(stack, kWorkerStackBytes);
  EXPECT_TRUE(runtime_shutdown(**started, 10s).ok());
  // The worker has already been joined, and a repeated shutdown answers `shutdown`, not ok.
  EXPECT_EQ(runtime_shutdown(**started, 10s).failure().kind(), SdkErrorKind::shutdown);
}

// Fails the way pthread_create does: the error number is the return value, and the thread handle
// stays unset, so the caller must not read it.
int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST(RuntimeThread, CreationFailureIsInternalAndLeaksNothing) {
  auto clock = std::make_shared<testing::FakeHostClock>();
  auto started = runtime_start(valid_options(), test_host(clock), nullptr, WorkerParts{.create_thread = refuse_thread});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.failure().kind(), SdkErrorKind::internal);
}

// Signals when the worker has let go of its seams.
struct ReleaseSignal {
  // All copies share this one promise. The declared copy constructor leaves the type without a
  // move, so moving a lambda that holds a signal copies the pointer.
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
  ReleaseSignal() = default;
  ReleaseSignal(const ReleaseSignal&) = default;
  ~ReleaseSignal() {
    // The body runs before the member is destroyed, so this object's own reference still counts: 1
    // means that it is the last copy.
    if (done.use_count() == 1) done->set_value();
  }
};

// The worker is stuck writing the first customer ID while a second ID and a referral command wait
// in the queue. A shutdown with no time to spend must let the worker go and answer the referral
// command itself, yet the second ID must still be written once the worker comes free.
TEST(RuntimeShutdown, BlockedWorkerIsLetGoAndFinishesTheQueue) {
  testing::BackedRuntime backed(7);
  // The seam takes these shared pointers by value, because the worker that was let go may still
  // use them after a failed assertion has ended the test.
  auto written = std::make_shared<std::vector<std::string>>();
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // The test's own copy sits in an optional so that it can be dropped early. The future has to be
  // taken while that copy still exists.
  std::optional<ReleaseSignal> freed(std::in_place);
  std::future<void> worker_freed = freed->done->get_future();
  WorkerParts parts;
  parts.seams.write_customer_user = [written, entered, released, signal = *freed](const std::optional<std::string>& id,
                                                                      const InstallationState*) -> Checked<void, SdkError> {
    written->push_back(id.value_or("(none)"));
    // Only the first write blocks, which also keeps entered from being set twice. The worker alone
    // touches the list until worker_freed is ready, so it needs no lock.
    if (written->size() == 1) {
      entered->set_value();
      released.wait();
    }
    return {};
  };
  auto started = backed.start(std::move(parts));
  ASSERT_TRUE(started.ok());
  std::shared_ptr<Runtime> runtime = *started;
  freed.reset();  // only the worker's seams hold the signal now
  // The worker's own bootstrap and configuration open the referral commands;
  // then the first customer ID blocks it.
  ASSERT_TRUE(backed.run_until([&] { return backed.referrals_open(); }));
  RuntimeShared& shared = runtime->shared();
  ASSERT_TRUE(runtime_set_customer_user_id(shared, "first").ok());
  entered->get_future().wait();

  ASSERT_TRUE(runtime_set_customer_user_id(shared, "second").ok());
  std::promise<Checked<void, SdkError>> referral_outcome;
  std::thread waiter([&] { referral_outcome.set_value(runtime_continue_without_referral_code(shared, 30s)); });
  // The referral call blocks its own thread, so its arrival shows only in the queue. The worker
  // has already taken "first", so a size of 2 means "second" and the referral command. The lock is
  // dropped at the end of each turn, which lets the caller in.
  while (true) {
    std::lock_guard lock(shared.state_lock);
    if (shared.state.commands.size() == 2) break;
  }
  // With a limit of 0 and the worker held in the seam, timeout is the only way this can end.
  const Checked<void, SdkError> stopped = runtime_shutdown(*runtime, 0ns);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.failure().kind(), SdkErrorKind::timeout);
  // The shutdown itself answered the queued referral command: were it left
  // waiting, its limit would run out now.
  backed.fake.Advance(30s);
  const Checked<void, SdkError> outcome = referral_outcome.get_future().get();
  waiter.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure().kind(), SdkErrorKind::shutdown);
  // The first shutdown gave up the worker handle, so this call has nothing to join. It must return
  // although the worker is still blocked and 10 s are allowed.
  EXPECT_EQ(runtime_shutdown(*runtime, 10s).failure().kind(), SdkErrorKind::shutdown);

  // From here the worker runs on with nobody to join it. The freed signal is the only sign that it
  // is done with the seam, and the list may be read only after that.
  release->set_value();
  worker_freed.wait();
  // The customer ID queued before the shutdown was written before the end.
  EXPECT_EQ(*written, (std::vector<std::string>{"first", "second"}));
}

// A reset in two steps, the record and the new root, with a failure switch for each. A reset that
// succeeds returns the standard test state with the thumbprint "new-root", which is how the tests
// tell a new root from the loaded one.
class RecordingResets final : public IdentityResets {
 public:
  Checked<void, IdentityFailure> begin_reset(RootResetReason reason) override {
    calls.push_back("begin " + std::to_string(static_cast<int>(reason)));
    if (record_fails) return IdentityFailure{IdentityFailureKind::storage, Failure{"record"}};
    return {};
  }
  Checked<InstallationState, IdentityFailure> reset_local_state(RootResetReason reason) override {
    calls.push_back("reset " + std::to_string(static_cast<int>(reason)));
    if (root_fails) return IdentityFailure{IdentityFailureKind::key_unavailable, Failure{"root"}};
    InstallationState state = testing::test_installation_state();
    state.key_thumbprint = "new-root";
    return state;
  }
  bool record_fails = false;
  bool root_fails = false;
  std::vector<std::string> calls;
};

// A worker context without a thread: the test calls the worker's functions itself and sees their
// effect as soon as they return. The shared state and the host hold the same clock, so one advance
// moves both. There is no notifier; changes show in pending_change_bits and in the shared state.
struct WorkerBench {
  std::shared_ptr<testing::FakeHostClock> clock = std::make_shared<testing::FakeHostClock>();
  std::shared_ptr<RecordingResets> resets = std::make_shared<RecordingResets>();
  // Points into the identity that the context's host owns, for its load count. It dangles once a
  // test puts another identity there.
  CountingIdentity* identity = nullptr;
  WorkerContext context;

  WorkerBench() {
    auto crypto = std::make_shared<testing::FixedRandomCrypto>(0);
    context.shared = std::make_shared<RuntimeShared>(clock, crypto, nullptr);
    context.host.crypto = crypto;
    context.host.clock = clock;
    auto owned = std::make_unique<CountingIdentity>(testing::test_installation_state());
    identity = owned.get();
    context.host.identity = std::move(owned);
    context.resets = resets;
  }
};

// Crosses the reset reason with whether an identity is loaded and which step fails. With none
// loaded, key_lost is settled by the load alone and keeps the old thumbprint, while a local reset
// or a privacy deletion goes on to make a new root. A failed record leaves the old identity in
// place only for a local reset; the other two drop it and set the retry timer.
TEST(WorkerReload, ReasonByLoadedByFailures) {
  struct Case {
    RootResetReason reason;
    bool loaded;
    bool record_fails;
    bool root_fails;
    SdkErrorKind want_error;  // internal: ok
    std::string want_thumbprint;  // empty: no state
    bool retry;
  };
  // An ok answer has no kind, so `internal` marks it in the table. No row can therefore expect a
  // genuine internal error.
  constexpr SdkErrorKind kOk = SdkErrorKind::internal;
  const std::string kOld = testing::test_installation_state().key_thumbprint;
  const Case cases[] = {
      {RootResetReason::local_reset, true, false, false, kOk, "new-root", false},
      {RootResetReason::local_reset, false, false, false, kOk, "new-root", false},
      {RootResetReason::local_reset, true, true, false, SdkErrorKind::storage, kOld, false},
      {RootResetReason::local_reset, true, false, true, SdkErrorKind::key, "", true},
      {RootResetReason::key_lost, true, false, false, kOk, "new-root", false},
      {RootResetReason::key_lost, false, false, false, kOk, kOld, false},
      {RootResetReason::key_lost, true, true, false, SdkErrorKind::storage, "", true},
      {RootResetReason::privacy_deletion, true, true, false, SdkErrorKind::storage, "", true},
      {RootResetReason::privacy_deletion, false, false, true, SdkErrorKind::key, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.reason)) + (c.loaded ? " loaded" : " not loaded") +
                 (c.record_fails ? " record fails" : "") + (c.root_fails ? " root fails" : ""));
    WorkerBench b;
    if (c.loaded) b.context.installation = testing::test_installation_state();
    b.resets->record_fails = c.record_fails;
    b.resets->root_fails = c.root_fails;
    const Checked<void, SdkError> answer = worker_reload_identity(b.context, c.reason, std::nullopt);
    EXPECT_EQ(answer.ok() ? kOk : answer.failure().kind(), c.want_error);
    EXPECT_EQ(b.context.installation ? b.context.installation->key_thumbprint : "", c.want_thumbprint);
    EXPECT_EQ(b.context.identity_retry_timer.has_value(), c.retry);
    if (c.retry) {
      EXPECT_EQ(*b.context.identity_retry_timer, b.clock->monotonic_ms() + 5'000);
    }
    // An identity that is already loaded must not be read again. Otherwise there is exactly one
    // load, even when a new root replaces its result right away.
    EXPECT_EQ(b.identity->loads, c.loaded ? 0 : 1);
  }
}

// The failed record drops the identity and sets the retry 5,000 ms ahead. A step at 4,999 ms must
// not load yet; the step 1 ms later must.
TEST(WorkerReload, LoadRunsFiveSecondsAfterAFailedRecord) {
  WorkerBench b;
  b.context.installation = testing::test_installation_state();
  b.resets->record_fails = true;
  ASSERT_FALSE(worker_reload_identity(b.context, RootResetReason::key_lost, std::nullopt).ok());
  b.clock->advance(4'999);
  worker_step(b.context);
  EXPECT_EQ(b.identity->loads, 0);
  b.clock->advance(1);
  worker_step(b.context);
  EXPECT_EQ(b.identity->loads, 1);
  EXPECT_TRUE(b.context.installation.has_value());
  // The load also makes the bootstrap due at once: its timer holds the time of this very step.
  EXPECT_EQ(b.context.bootstrap_timer, b.clock->monotonic_ms());
}

// An identity the worker loads brings the attribution touch stored for it
// (with its committed acquisition): when a reload finds no state loaded, and
// when the identity retry loads it after a reset that could not be recorded.
// A touch stored for another root stays unpublished.
TEST(WorkerReload, LoadedIdentityBringsItsStoredTouch) {
  struct Case {
    std::string name;
    std::string stored_generation;
    bool record_fails;
    std::optional<TouchKind> want;
  };
  const std::string current = testing::test_installation_state().bootstrap_generation;
  const Case cases[] = {
      {"load without a state", current, false, TouchKind::referral},
      {"load without a state, touch of another root", "another-root", false, std::nullopt},
      {"identity retry after a failed record", current, true, TouchKind::referral},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerBench b;
    auto store = std::make_shared<testing::MemoryDocumentStore>();
    b.context.host.store = store;
    const InstallationState state = testing::test_installation_state();
    ASSERT_TRUE(attribution_touch_write(*store, AttributionTouchDocument{.schema_version = 1,
                                                                         .bootstrap_generation = c.stored_generation,
                                                                         .key_thumbprint = state.key_thumbprint,
                                                                         .touch_kind = TouchKind::referral,
                                                                         .paid_network_id = std::nullopt,
                                                                         .paid_campaign_id = std::nullopt})
                    .ok());
    // The acquisition is filed under the same generation as the touch, so in the second case both
    // belong to the other root.
    const IdentityBinding binding{.bootstrap_generation = c.stored_generation, .key_thumbprint = state.key_thumbprint};
    const Acquisition acquisition{.source = "newsletter", .medium = "email", .campaign = std::nullopt,
                                  .campaign_id = std::nullopt};
    ASSERT_TRUE(attribution_acquisition_record(*store, binding, TouchKind::referral, std::nullopt, acquisition).ok());
    ASSERT_TRUE(attribution_acquisition_update(*store, binding, TouchKind::referral, std::nullopt).ok());

    if (c.record_fails) {
      b.context.installation = state;
      b.resets->record_fails = true;
      ASSERT_FALSE(worker_reload_identity(b.context, RootResetReason::key_lost, std::nullopt).ok());
      // Clears what the failed reload may have marked, so that the last check sees only the
      // changes of the retry's load.
      b.context.pending_change_bits = 0;
      b.clock->advance(5'000);
      worker_step(b.context);
    } else {
      // With nothing loaded, key_lost only loads the identity. A new root here would no longer
      // match the binding the touch is stored under.
      ASSERT_TRUE(worker_reload_identity(b.context, RootResetReason::key_lost, std::nullopt).ok());
    }
    ASSERT_TRUE(b.context.installation.has_value());
    std::optional<PublishedTouch> published;
    {
      std::lock_guard lock(b.context.shared->state_lock);
      published = b.context.shared->state.attribution_touch;
    }
    EXPECT_EQ(published ? published->touch_kind : std::nullopt, c.want);
    EXPECT_EQ(published && published->acquisition ? published->acquisition->source : "", c.want ? "newsletter" : "");
    // The change bit must be set exactly when a touch is published; the case with another root
    // leaves it clear.
    EXPECT_EQ((b.context.pending_change_bits & kChangeAttributionTouch) != 0, c.want.has_value());
  }
}

// Queues four commands: clear the ID, set "a", reset, set "b". The pass must write the clearing,
// make the new root, skip "a" and write "b", which leaves two writes for three ID commands. The
// second half checks what a failed write leaves behind.
TEST(WorkerCommands, CustomerUserIdsAndResetsInOnePass) {
  WorkerBench b;
  b.context.installation = testing::test_installation_state();
  std::vector<std::string> written;
  bool fail = false;
  b.context.seams.write_customer_user = [&](const std::optional<std::string>& id,
                                            const InstallationState*) -> Checked<void, SdkError> {
    written.push_back(id.value_or("(none)"));
    if (fail) return SdkError::of(SdkErrorKind::storage);
    return {};
  };
  RuntimeShared& shared = *b.context.shared;
  ASSERT_TRUE(runtime_set_customer_user_id(shared, std::nullopt).ok());
  ASSERT_TRUE(runtime_set_customer_user_id(shared, "a").ok());
  ASSERT_TRUE(runtime_reset_local_state(shared, std::nullopt).ok());
  ASSERT_TRUE(runtime_set_customer_user_id(shared, "b").ok());
  // Hands the queue over as one batch. Moving the elements leaves empty shells in the deque, so it
  // has to be cleared as well.
  std::vector<QueuedCommand> commands(std::make_move_iterator(shared.state.commands.begin()),
                                      std::make_move_iterator(shared.state.commands.end()));
  shared.state.commands.clear();
  // A reset counts as pending from the moment it is queued, and the count must be back at 0 once
  // the pass has run it.
  EXPECT_EQ(shared.state.pending_resets, 1u);
  // A command queued before the reset but taken after it is stale.
  std::swap(commands[1], commands[2]);
  run_queued_commands(b.context, std::move(commands));
  EXPECT_EQ(written, (std::vector<std::string>{"(none)", "b"}));
  EXPECT_EQ(shared.state.pending_resets, 0u);
  EXPECT_EQ(b.context.customer_user_id, "b");
  EXPECT_EQ(b.context.installation->key_thumbprint, "new-root");

  // A write that fails leaves the unwritten mark set; the next write_customer_user_document that
  // succeeds clears it.
  fail = true;
  ASSERT_TRUE(runtime_set_customer_user_id(shared, "c").ok());
  std::vector<QueuedCommand> next;
  next.push_back(std::move(shared.state.commands.front()));
  shared.state.commands.clear();
  run_queued_commands(b.context, std::move(next));
  EXPECT_TRUE(b.context.customer_user_unwritten);
  fail = false;
  EXPECT_TRUE(write_customer_user_document(b.context).ok());
  EXPECT_FALSE(b.context.customer_user_unwritten);
}

// A fatal error in the first command ends the worker's loop. The command behind it must still be
// answered, with the same error, or its caller would wait until its own limit ran out.
TEST(WorkerCommands, FatalStopAnswersEveryCommand) {
  WorkerBench b;
  b.context.installation = testing::test_installation_state();
  b.resets->record_fails = true;
  // With no identity loaded, the first reset has to load one, and that load brings the fatal
  // answer before any record is tried.
  b.context.host.identity = std::make_unique<CountingIdentity>(IdentityFailure{IdentityFailureKind::newer_schema, Failure{""}});
  b.context.installation.reset();
  RuntimeShared& shared = *b.context.shared;
  // Without a limit the call queues the reset and returns at once, so the test can hang its own
  // waiter on the queued command.
  ASSERT_TRUE(runtime_reset_local_state(shared, std::nullopt).ok());
  auto waiter = std::make_shared<CommandWaiter>();
  shared.state.commands.front().waiter = waiter;
  ASSERT_TRUE(runtime_reset_local_state(shared, std::nullopt).ok());
  auto second = std::make_shared<CommandWaiter>();
  shared.state.commands.back().waiter = second;
  std::vector<QueuedCommand> commands(std::make_move_iterator(shared.state.commands.begin()),
                                      std::make_move_iterator(shared.state.commands.end()));
  shared.state.commands.clear();
  run_queued_commands(b.context, std::move(commands));
  EXPECT_TRUE(b.context.exit);
  // A limit of 0 is enough, because the pass above has already filled both slots on this same
  // thread.
  EXPECT_EQ(wait_for_outcome(*waiter, 0ns).failure().kind(), SdkErrorKind::newer_schema);
  EXPECT_EQ(wait_for_outcome(*second, 0ns).failure().kind(), SdkErrorKind::newer_schema);
  std::lock_guard lock(shared.state_lock);
  EXPECT_EQ(shared.state.fatal_error->kind(), SdkErrorKind::newer_schema);
}

using SharedFakeClock = testing::FakeTimeHostClock;

// The counter is shared so that it can still be read after shutdown has destroyed the notifier.
class CountingNotifier final : public ChangeNotifier {
 public:
  explicit CountingNotifier(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  void notify(ChangeKind) override { ++*calls_; }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
};

TEST(WorkerLoop, IdlePassEverySixtySecondsAndCommandsWithoutWaiting) {
  norvale::FakeClock fake;
  auto clock = std::make_shared<SharedFakeClock>(fake);
  RuntimeHost host = test_host(std::make_shared<testing::FakeHostClock>());
  // Replaces the clock that test_host was given with one that reads the same fake as wait_clock.
  // Due times and the worker's sleep then move together.
  host.clock = clock;
  InstallationState bootstrapped = testing::test_installation_state();
  // The record marks the identity as already bootstrapped, so the worker parks on its idle wait
  // and not on an earlier bootstrap timer.
  bootstrapped.installation = InstallationRecord{};
  host.identity = std::make_unique<CountingIdentity>(bootstrapped);
  auto notified = std::make_shared<std::atomic<int>>(0);
  auto written = std::make_shared<std::atomic<int>>(0);
  WorkerParts parts{.wait_clock = &fake};
  parts.seams.write_customer_user = [written](const std::optional<std::string>&, const InstallationState*) {
    ++*written;
    return Checked<void, SdkError>{};
  };
  auto started = runtime_start(valid_options(), std::move(host), std::make_unique<CountingNotifier>(notified),
                               std::move(parts));
  ASSERT_TRUE(started.ok());
  std::shared_ptr<Runtime> runtime = *started;
  // The first pass reports the startup state once, then parks for 60 s.
  ASSERT_TRUE(fake.WaitForTimers(1));
  EXPECT_EQ(notified->load(), 1);
  // At 59,999 ms the single timer must still be pending. The last millisecond fires it, and the
  // worker parks again on a new one.
  fake.Advance(std::chrono::milliseconds(59'999));
  EXPECT_EQ(fake.PendingTimers(), 1u);
  fake.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(fake.WaitForTimers(1));
  // A queued command wakes it; its document is written in that pass.
  ASSERT_TRUE(runtime_set_customer_user_id(runtime->shared(), "c").ok());
  while (written->load() == 0) std::this_thread::yield();
  // A new timer means that the pass which wrote the document is over, so the shutdown meets a
  // parked worker.
  ASSERT_TRUE(fake.WaitForTimers(1));
  // This limit runs on the fake clock, which nobody moves any more, so the call ends only when the
  // worker does.
  EXPECT_TRUE(runtime_shutdown(*runtime, 10s).ok());
  EXPECT_EQ(written->load(), 1);
}

// Blocks the worker in its first document write, lets a 5 s shutdown run out on the fake clock,
// and then frees the worker to show that its remaining steps reach no notifier.
TEST(RuntimeShutdown, TimeoutRunsOnTheInjectedClockAndNothingIsNotifiedAfter) {
  norvale::FakeClock fake;
  auto clock = std::make_shared<SharedFakeClock>(fake);
  RuntimeHost host = test_host(std::make_shared<testing::FakeHostClock>());
  host.clock = clock;
  auto notified = std::make_shared<std::atomic<int>>(0);
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::optional<ReleaseSignal> freed(std::in_place);
  std::future<void> worker_freed = freed->done->get_future();
  WorkerParts parts{.wait_clock = &fake};
  // The first customer document write blocks until the test lets it go.
  parts.seams.write_customer_user = [entered, released, calls, signal = *freed](const std::optional<std::string>&,
                                                                               const InstallationState*) {
    if (++*calls == 1) {
      entered->set_value();
      released.wait();
    }
    return Checked<void, SdkError>{};
  };
  RuntimeOptions options = valid_options();
  // This ID makes the worker call the seam without any command being queued.
  options.initial_customer_user_id = "first";
  auto started = runtime_start(options, std::move(host), std::make_unique<CountingNotifier>(notified),
                               std::move(parts));
  ASSERT_TRUE(started.ok());
  std::shared_ptr<Runtime> runtime = *started;
  freed.reset();
  entered->get_future().wait();

  // The shutdown blocks, so it runs on a second thread while this one moves the clock. The worker
  // is held in the seam and not parked, so the timer awaited next is the shutdown's.
  auto stopped = std::async(std::launch::async, [&] { return runtime_shutdown(*runtime, 5s); });
  ASSERT_TRUE(fake.WaitForTimers(1));  // shutdown parked on the fake clock
  fake.Advance(4999ms);
  // This timeout is the future's own status: after 4,999 of 5,000 ms the shutdown has not
  // returned. One more millisecond ends it with the SDK's timeout error.
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  fake.Advance(1ms);
  const Checked<void, SdkError> result = stopped.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().kind(), SdkErrorKind::timeout);
  EXPECT_EQ(runtime_shutdown(*runtime, 0ns).failure().kind(), SdkErrorKind::shutdown);

  // Taken after the shutdown has returned and while the worker is still blocked, so any later
  // notification would raise the count above it.
  const int before = notified->load();
  release->set_value();
  worker_freed.wait();  // the let-go worker ended and freed its context
  EXPECT_EQ(notified->load(), before);
}

// A missing document reads as "(none)", the same word the table uses for an absent customer user
// ID.
std::string stored_text(const testing::MemoryDocumentStore& store) {
  const std::optional<Bytes> bytes = store.document("customer_user");
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
}

// The start settles the customer user ID from the options, the stored document and the identity's
// reset reason. A document of the current identity is kept. One of an earlier identity is carried
// over after a key loss or a local state loss, and rewritten for the current identity; in the
// other cases here it is deleted. An ID in the options wins over whatever is stored.
TEST(RuntimeStart, CustomerUserDocumentByReason) {
  const InstallationState identity = testing::test_installation_state();
  const std::string mine = R"({"schema_version":1,"customer_user_id":"kept","bootstrap_generation":")" +
                           identity.bootstrap_generation + R"(","key_thumbprint":")" + identity.key_thumbprint + R"("})";
  const std::string earlier = R"({"schema_version":1,"customer_user_id":"earlier","bootstrap_generation":)"
                              R"("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","key_thumbprint":")" +
                              std::string(43, 'B') + R"("})";
  // The document as the start must leave it. The comparison is on the exact text, so the order of
  // the members and the spacing count.
  const auto rewritten = [&](std::string id) {
    return R"({"schema_version":1,"customer_user_id":")" + id + R"(","bootstrap_generation":")" +
           identity.bootstrap_generation + R"(","key_thumbprint":")" + identity.key_thumbprint + R"("})";
  };
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::optional<RootResetReason> reason;
    std::optional<std::string> initial;
    std::optional<testing::StoreOp> failing;
    std::string want;  // the customer user ID, or the start's error kind
    std::string want_stored;
  };
  // IDs and start errors share one column, so an error is spelled as "error " and the number of
  // its kind.
  const std::string storage = "error " + std::to_string(static_cast<int>(SdkErrorKind::storage));
  // The rows that end in an error also pin that the stored document stays as it was. A newer
  // schema stops the start and is left alone, while the unusable "{" is deleted and the start goes
  // on.
  const Case cases[] = {
      {"none stored", std::nullopt, RootResetReason::first_install, std::nullopt, std::nullopt, "(none)", "(none)"},
      {"same identity kept", mine, RootResetReason::local_reset, std::nullopt, std::nullopt, "kept", mine},
      {"earlier identity after key loss", earlier, RootResetReason::key_lost, std::nullopt, std::nullopt, "earlier", rewritten("earlier")},
      {"earlier identity after local state loss", earlier, RootResetReason::local_state_lost, std::nullopt, std::nullopt, "earlier", rewritten("earlier")},
      {"earlier identity after a local reset", earlier, RootResetReason::local_reset, std::nullopt, std::nullopt, "(none)", "(none)"},
      {"earlier identity after a privacy deletion", earlier, RootResetReason::privacy_deletion, std::nullopt, std::nullopt, "(none)", "(none)"},
      {"earlier identity after an origin change", earlier, RootResetReason::server_origin_changed, std::nullopt, std::nullopt, "(none)", "(none)"},
      {"earlier identity without a reason", earlier, std::nullopt, std::nullopt, std::nullopt, "(none)", "(none)"},
      {"options win", earlier, RootResetReason::key_lost, "given", std::nullopt, "given", rewritten("given")},
      {"options win after a reset", earlier, RootResetReason::local_reset, "given", std::nullopt, "given", rewritten("given")},
      {"unusable document deleted", "{", RootResetReason::first_install, std::nullopt, std::nullopt, "(none)", "(none)"},
      {"newer schema", R"({"schema_version":2})", RootResetReason::first_install, std::nullopt, std::nullopt, "error " + std::to_string(static_cast<int>(SdkErrorKind::newer_schema)), R"({"schema_version":2})"},
      {"read fails", mine, RootResetReason::first_install, std::nullopt, testing::StoreOp::read, storage, mine},
      {"delete fails", earlier, RootResetReason::local_reset, std::nullopt, testing::StoreOp::remove, storage, earlier},
      {"write fails", std::nullopt, RootResetReason::first_install, "given", testing::StoreOp::write, storage, "(none)"},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<testing::MemoryDocumentStore>();
    if (c.stored) {
      ASSERT_TRUE(store->write("customer_user", as_bytes(*c.stored)).ok()) << c.name;
    }
    // Armed only after the setup's own write, so that the failure meets the start and not the
    // setup.
    if (c.failing) store->fail(*c.failing, "customer_user", 0, StoreError{.kind = StoreErrorKind::io, .io_code = 5});
    InstallationState loaded = identity;
    loaded.root_reset_reason = c.reason;
    RuntimeHost host = test_host(std::make_shared<testing::FakeHostClock>());
    host.identity = std::make_unique<CountingIdentity>(loaded);
    host.store = store;
    RuntimeOptions options = valid_options();
    options.initial_customer_user_id = c.initial;
    auto started = runtime_start(options, std::move(host), nullptr);
    std::string got;
    if (!started) {
      got = "error " + std::to_string(static_cast<int>(started.failure().kind()));
    } else {
      // The worker is already running, so the state is read under its lock. The lock has to end
      // with this branch, because the shutdown below needs it to mark the runtime as stopping.
      std::lock_guard lock((*started)->shared().state_lock);
      got = (*started)->shared().state.customer_user_id.value_or("(none)");
    }
    if (started) {
      EXPECT_TRUE(runtime_shutdown(**started, 10s).ok()) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
    // Read last: the worker has been joined or was never started, so nothing can still change the
    // store.
    EXPECT_EQ(stored_text(*store), c.want_stored) << c.name;
  }
}

}  // namespace
}  // namespace mivo
