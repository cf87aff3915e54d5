/*
 * Runs whole upload steps against a real queue in a temporary database file, with a scripted back
 * end, clock and jitter around them. A test stores events or plants rows, scripts the next answer,
 * runs a step and then checks three things against each other: the returned outcome and wait, the
 * batch row left in the database, and what the back end received. A second connection to the same
 * file reads and rewrites rows behind the queue's back, which is how tests create due times,
 * stolen claims and earlier attempts. Hooks around the exchange move the clocks or arm write
 * faults between the claim and its settlement, so they must be set before the step that they are
 * meant to disturb.
 */
#include "mivo/core/events/upload/batch_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <functional>
#include <string>

#include "mivo/core/events/testing/fault_vfs.h"
#include "mivo/core/events/testing/queue_files.h"
#include "mivo/core/events/upload/testing/event_batch_endpoint.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using testing::BackendReply;
using testing::EventBatchEndpoint;
using testing::FaultCall;
using testing::RawConnection;
using testing::ScriptedBackend;

// The comma expression does the install as a side effect of initializing the constant, so no test
// has to call it. SetUp reads the constant before it opens a queue.
const bool kInstalled = (testing::fault_vfs_install(), true);

using testing::kBinding;
using testing::kNow;
constexpr std::uint64_t kMono = 5'000'000;
constexpr AllowedClasses kEveryClass{true, true, true};

// The number goes into the id in hexadecimal and into the name in decimal: event 10 has an id
// ending in 00a and is named screen.view.10. Distinct numbers therefore give distinct ids, and
// calling this again with the same number rebuilds the id for a comparison.
PendingEvent upload_event(int n) {
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", n);
  PendingEvent e;
  e.app_version = "2.4.0";
  e.os_version = "10.0.22631";
  e.sdk_version = "1.0.0";
  e.platform_version = "windows";
  e.event_id = id;
  e.installation_id = kBinding.installation_id;
  e.event_name = "screen.view." + std::to_string(n);
  e.occurred_at = UtcInstant::from_unix_millis(kNow).value();
  return e;
}

// Real randomness for nonces; the 8-byte jitter draws come from a script.
class JitterCrypto final : public HostCrypto {
 public:
  Sha256Digest sha256(ByteView d) const override { return real_.sha256(d); }
  bool p256_public_key_is_valid(P256Coordinate x, P256Coordinate y) const override {
    return real_.p256_public_key_is_valid(x, y);
  }
  bool es256_verify(P256Point p, ByteView m, Es256Signature s) const override { return real_.es256_verify(p, m, s); }
  // A request for exactly 8 bytes is taken to be the jitter draw and gets the scripted value, most
  // significant byte first: i = 0 shifts by 56 and yields the top byte. Other sizes go to the
  // seeded generator, so a nonce of 8 bytes would be mistaken for jitter.
  void fill_random(std::span<std::uint8_t> buffer) const override {
    if (buffer.size() != 8) return real_.fill_random(buffer);
    for (std::size_t i = 0; i < 8; ++i) buffer[i] = static_cast<std::uint8_t>(jitter >> (56 - 8 * i));
  }
  std::uint64_t jitter = 0;  // x = 0.5

 private:
  testing::SeededCrypto real_{7};
};

// Forwards to the back end, running a test's action just before and after.
class HookTransport final : public HttpTransport {
 public:
  explicit HookTransport(std::unique_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}
  // The claim is already committed when the first hook runs, and the answer is already held in r
  // when the second one runs. A fault armed in the first can therefore hit the settlement but not
  // the claim, and one armed in the second leaves the exchange itself complete.
  TransportResult send(const HttpRequest& request) override {
    if (before) before();
    TransportResult r = inner_->send(request);
    if (after) after();
    return r;
  }
  std::function<void()> before;
  std::function<void()> after;

 private:
  std::unique_ptr<HttpTransport> inner_;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kInstalled);
    key_ = keys_.create_key()->key;
    // Registered under the same installation id that context() passes on, so the back end can
    // match a request to this public key.
    backend_.register_installation(kBinding.installation_id, *key_->public_key());
    QueueResult<EventQueue> q = open_event_queue(path_, kBinding, {}, kNow);
    ASSERT_TRUE(q);
    queue_.emplace(std::move(*q));
  }
  // The armed fault is global state, so one that a test armed but never triggered would otherwise
  // hit the next test.
  void TearDown() override { testing::fault_vfs_disarm(); }
  // Both ends are included: enqueue(1, 3) stores three events. A failed ASSERT leaves this helper
  // but not the calling test.
  void enqueue(int from, int to) {
    for (int n = from; n <= to; ++n) ASSERT_EQ(*enqueue_event(*queue_, upload_event(n), kNow), EnqueueOutcome::stored);
  }
  // Built anew for each call, so a test can alter its copy without touching later steps. The
  // callback appends one list for each call, which lets tests check how often it fired as well as
  // the names it was given.
  DeliveryContext context() {
    return DeliveryContext{kEveryClass, clock_, crypto_, key_.get(), transport_, backend_.origin(),
                           kBinding.installation_id, [this](const std::vector<std::string>& names) {
                             acknowledged_.push_back(names);
                           }};
  }
  // A failed step is recorded and replaced by a default pair, so the test runs on. Tests that
  // expect a failure call upload_event_batch themselves, since going through here would fail them.
  std::pair<UploadOutcome, DeliveryWait> step() {
    UploadResult r = upload_event_batch(*queue_, context());
    EXPECT_TRUE(r) << static_cast<int>(r.failure().kind) << " " << r.failure().queue.message.text();
    return r ? *r : std::pair<UploadOutcome, DeliveryWait>{};
  }
  // Opened on first use, which comes after SetUp has opened the queue on the same path, and then
  // kept for the rest of the test.
  RawConnection& raw() {
    if (!raw_) raw_.emplace(path_);
    return *raw_;
  }
  std::size_t sent() const { return backend_.count("POST", kEventBatchPath); }

  // Declaration order matters below: path_ is built from dir_, and endpoint_ and transport_ from
  // backend_. Destruction runs in reverse, so both database connections close before the directory
  // object goes away.
  testing::TempDir dir_;
  std::string path_ = dir_.file("event_queue.sqlite3");
  testing::MemoryKeyProvider keys_;
  std::shared_ptr<const InstallationKey> key_;
  ScriptedBackend backend_{"com.norvale.app"};
  EventBatchEndpoint endpoint_{backend_};
  HookTransport transport_{backend_.checked_transport()};
  testing::ScriptedHostClock clock_{{std::string("1"), kNow, kMono}};
  JitterCrypto crypto_;
  std::optional<EventQueue> queue_;
  std::optional<RawConnection> raw_;
  std::vector<std::vector<std::string>> acknowledged_;
};

using Kind = UploadOutcomeKind;
const DeliveryWait kNowWait{DeliveryWait::Kind::now};
const DeliveryWait kIdleWait{DeliveryWait::Kind::idle};

TEST_F(UploadTest, DeliversSignedGzipBatch) {
  enqueue(1, 3);
  // The numbers in an outcome are the accepted and the duplicate count, followed by the error
  // code. A delivery asks for another step at once, because more events may be waiting.
  EXPECT_EQ(step(), std::pair(UploadOutcome{Kind::delivered, 3, 0, {}}, kNowWait));
  ASSERT_EQ(sent(), 1u);
  const testing::BackendRequest request = backend_.requests().back();
  EXPECT_TRUE(request.verified());
  std::vector<std::string> names;
  for (const HttpHeader& h : request.headers) names.push_back(h.name);
  const std::vector<std::string> expected{"content-type",         "content-encoding",    "x-referral-installation-id",
                                          "x-referral-timestamp", "x-referral-nonce",    "x-referral-signature"};
  // Keeps just the expected names, in the order they were sent. Comparing the two lists then
  // checks order and repetition while tolerating other headers.
  std::vector<std::string> ours;
  for (const std::string& n : names) {
    if (std::find(expected.begin(), expected.end(), n) != expected.end()) ours.push_back(n);
  }
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("content-encoding"), "gzip");
  EXPECT_EQ(request.header("x-referral-timestamp"), std::to_string(kNow / 1000));
  EXPECT_EQ(request.header("x-referral-nonce")->size(), 24u);
  EXPECT_FALSE(request.header("x-referral-signature-version"));

  const std::vector<testing::ReceivedBatch> batches = endpoint_.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].event_ids, (std::vector<std::string>{upload_event(1).event_id, upload_event(2).event_id, upload_event(3).event_id}));
  EXPECT_TRUE(batches[0].body.starts_with("{\"events\":[{") && batches[0].body.ends_with("}]}"));
  EXPECT_EQ(acknowledged_,
            (std::vector<std::vector<std::string>>{{"screen.view.1", "screen.view.2", "screen.view.3"}}));
  EXPECT_EQ(queue_read_stats(*queue_)->event_count, 0);
  // The acknowledged batch is gone, so a second step finds nothing, says idle and leaves the
  // request count at one.
  EXPECT_EQ(step(), std::pair(UploadOutcome{Kind::idle}, kIdleWait));
  EXPECT_EQ(sent(), 1u);
}

TEST_F(UploadTest, SettlementByAnswer) {
  struct Case {
    const char* what;
    // A case sets either this or the receipt below. A whole answer bypasses the recording of the
    // batch; a receipt replaces the body of a normal 202.
    std::optional<BackendReply> reply;    // a whole answer, not recorded
    std::optional<std::string> receipt;   // a 202 with this body, recorded
    UploadOutcome outcome;
    // Read back as state, attempts and last error code joined by spaces. It is empty for a
    // delivered batch, whose row has been deleted.
    const char* state;                    // the batch afterwards
  };
  const auto json = [](std::uint32_t status, std::string body) {
    return BackendReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
  };
  // Each case sends five events, so a receipt has to add up to 5. A well-formed one that does not,
  // 4 + 0, gives invalid_receipt, while a malformed one gives invalid_response. The negative case
  // is chosen so that 6 - 1 is still 5, which shows that the sign is checked apart from the sum;
  // 2147483648 is one above the largest signed 32-bit value. A retry raises attempts to 1, whereas
  // a block leaves it at 0.
  const Case cases[] = {
      {"receipt of 3 + 2", std::nullopt, R"({"accepted":3,"duplicates":2})", {Kind::delivered, 3, 2, {}}, ""},
      {"receipt as an array", std::nullopt, "[4, 1]", {Kind::delivered, 4, 1, {}}, ""},
      {"counts short", std::nullopt, R"({"accepted":4,"duplicates":0})", {Kind::retried, 0, 0, "invalid_receipt"},
       "pending 1 invalid_receipt"},
      {"extra member", std::nullopt, R"({"accepted":5,"duplicates":0,"x":1})",
       {Kind::retried, 0, 0, "invalid_response"}, "pending 1 invalid_response"},
      {"missing member", std::nullopt, R"({"accepted":5})", {Kind::retried, 0, 0, "invalid_response"},
       "pending 1 invalid_response"},
      {"negative count", std::nullopt, R"({"accepted":6,"duplicates":-1})",
       {Kind::retried, 0, 0, "invalid_response"}, "pending 1 invalid_response"},
      {"over 32 bits", std::nullopt, R"({"accepted":2147483648,"duplicates":0})",
       {Kind::retried, 0, 0, "invalid_response"}, "pending 1 invalid_response"},
      {"repeated member", std::nullopt, R"({"accepted":5,"accepted":5,"duplicates":0})",
       {Kind::retried, 0, 0, "invalid_response"}, "pending 1 invalid_response"},
      {"fractional count", std::nullopt, R"({"accepted":5.0,"duplicates":0})",
       {Kind::retried, 0, 0, "invalid_response"}, "pending 1 invalid_response"},
      {"array of three", std::nullopt, "[5,0,0]", {Kind::retried, 0, 0, "invalid_response"},
       "pending 1 invalid_response"},
      {"trailing text", std::nullopt, R"({"accepted":5,"duplicates":0} x)",
       {Kind::retried, 0, 0, "invalid_response"}, "pending 1 invalid_response"},
      {"400 with a code", json(400, R"({"error":"invalid_request"})"), std::nullopt,
       {Kind::blocked, 0, 0, "invalid_request"}, "blocked 0 invalid_request"},
      {"400 without a code", json(400, "nope"), std::nullopt, {Kind::blocked, 0, 0, "http_error"},
       "blocked 0 http_error"},
      {"401 clock skew", json(401, R"({"error":"clock_skew"})"), std::nullopt, {Kind::retried, 0, 0, "clock_skew"},
       "pending 1 clock_skew"},
      {"409 replay", json(409, R"({"error":"replay"})"), std::nullopt, {Kind::retried, 0, 0, "replay"},
       "pending 1 replay"},
      {"200 instead of 202", json(200, "{}"), std::nullopt, {Kind::retried, 0, 0, "http_error"},
       "pending 1 http_error"},
      {"503", json(503, ""), std::nullopt, {Kind::retried, 0, 0, "http_error"}, "pending 1 http_error"},
      {"time-out", BackendReply{.send_result = MIVO_SEND_TIMED_OUT}, std::nullopt,
       {Kind::retried, 0, 0, "network_timeout"}, "pending 1 network_timeout"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters in queue_state are stored apart from the rows, so they have to be zeroed
    // together with the tables.
    ASSERT_TRUE(raw().exec("DELETE FROM events; DELETE FROM batches; UPDATE queue_state SET event_count = 0, "
                           "payload_bytes = 0"));
    // Numbers move on by five for each case, 1 to 5 and then 6 to 10, so no event id comes back
    // that the endpoint may already have recorded as received.
    enqueue(n + 1, n + 5);
    n += 5;
    if (c.reply) endpoint_.script_reply(*c.reply);
    if (c.receipt) endpoint_.script_receipt(*c.receipt);
    const std::pair<UploadOutcome, DeliveryWait> r = step();
    EXPECT_EQ(r.first, c.outcome) << r.first.code;
    EXPECT_EQ(raw().query("SELECT state || ' ' || attempts || ' ' || last_error_code FROM batches"), c.state);
    if (c.outcome.kind == Kind::retried) {
      // x = 0.5 on a first retry: due in 500 ms.
      EXPECT_EQ(r.second, (DeliveryWait{DeliveryWait::Kind::after, 500}));
    } else {
      // Delivered and blocked batches are both out of the way, so the next step may start
      // immediately.
      EXPECT_EQ(r.second, kNowWait);
    }
  }
}

TEST_F(UploadTest, RetryDelays) {
  // attempts 0..7 at x = 0.5 and at the largest draw, whose factor rounds to
  // 1.5 in double arithmetic.
  const std::uint64_t low[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  // The expected delay is 1000 ms doubled per attempt, capped at 60'000 and then multiplied by the
  // factor. For a = 5 that is 32'000, giving 16'000 and 48'000; for a = 6 the 64'000 is capped
  // first, giving 30'000 and 90'000. The cap thus bounds the base and not the final wait.
  const std::uint64_t high[] = {1500, 3000, 6000, 12000, 24000, 48000, 90000, 90000};
  const double x_high = batch_retry_jitter(UINT64_MAX);
  EXPECT_EQ(batch_retry_jitter(0), 0.5);
  EXPECT_LE(x_high, 1.5);
  EXPECT_GT(x_high, 1.4999);
  for (std::uint32_t a = 0; a < 8; ++a) {
    EXPECT_EQ(batch_retry_delay(a, 0.5), low[a]) << a;
    EXPECT_EQ(batch_retry_delay(a, x_high), high[a]) << a;
  }
  // Attempt counts far beyond the width of a 64-bit shift must still land on the cap instead of
  // wrapping around.
  EXPECT_EQ(batch_retry_delay(64, 1.0), 60'000u);
  EXPECT_EQ(batch_retry_delay(2'147'483'647, 1.0), 60'000u);
  EXPECT_EQ(batch_retry_delay(0, 1.5), 1500u);
  // The accepted factors run from 0.5 to 1.5 inclusive. NaN is in the list because it compares
  // false with both bounds, so a test written as two "out of range" comparisons would let it
  // through.
  for (const double bad : {0.49, 1.51, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) EXPECT_FALSE(batch_retry_delay(0, bad)) << bad;

  // Through the step: the third retry of a batch waits 2..6 s.
  enqueue(1, 1);
  // Plants a batch that has already failed twice and is due since time 0. It is the first row of
  // an empty table, hence batch_id 1 in the second statement.
  ASSERT_TRUE(raw().exec("INSERT INTO batches (delivery_class, state, attempts, next_attempt_at, created_at) "
                         "VALUES ('custom_event', 'pending', 2, 0, 0); UPDATE events SET batch_id = 1"));
  crypto_.jitter = UINT64_MAX;
  endpoint_.script_reply(BackendReply{503, {}, ""});
  // Two earlier attempts give a base of 4000 ms, and the largest draw multiplies it by 1.5.
  EXPECT_EQ(step().second, (DeliveryWait{DeliveryWait::Kind::after, 6000}));
  EXPECT_EQ(raw().query_int("SELECT next_attempt_at FROM batches"), static_cast<std::int64_t>(kNow + 6000));
}

TEST_F(UploadTest, WallClockJumpMidStepDoesNotMoveTimesBack) {
  enqueue(1, 2);
  // Set back by a minute: less than the rebase margin, so what the step wrote
  // stays visible.
  transport_.before = [&] {
    clock_.set_wall(kNow - 60'000);
    clock_.advance_monotonic(700);
  };
  endpoint_.script_reply(BackendReply{503, {}, ""});
  EXPECT_EQ(step().first.kind, Kind::retried);
  // The expected time is the wall time at the start of the step, plus the 700 ms of monotonic time
  // that passed, plus the 500 ms delay. Reading the wall clock again after the exchange would have
  // given a time almost a minute earlier.
  EXPECT_EQ(raw().query_int("SELECT next_attempt_at FROM batches"), static_cast<std::int64_t>(kNow + 700 + 500));

  // A block is timed the same way.
  transport_.before = [&] { clock_.advance_monotonic(300); };
  // The second step starts ten seconds past kNow and the hook adds 300 ms of monotonic time, which
  // together make the expected blocked_at.
  clock_.set_wall(kNow + 10'000);
  endpoint_.script_reply(BackendReply{403, {}, ""});
  ASSERT_TRUE(raw().exec("UPDATE batches SET next_attempt_at = 0"));
  EXPECT_EQ(step().first.kind, Kind::blocked);
  EXPECT_EQ(raw().query_int("SELECT blocked_at FROM batches"), static_cast<std::int64_t>(kNow + 10'000 + 300));
}

TEST_F(UploadTest, NothingSentWithoutClassKeyOrMatchingInstallation) {
  DeliveryContext none = context();
  none.allowed = {false, false, false};
  enqueue(1, 1);
  // claim_batch counts a commit even if it finds nothing to claim, so an unchanged counter shows
  // that a disabled step does not get as far as a claim transaction.
  const std::uint32_t writes = queue_->committed_writes();
  EXPECT_EQ(*upload_event_batch(*queue_, none), std::pair(UploadOutcome{Kind::disabled}, kIdleWait));
  EXPECT_EQ(queue_->committed_writes(), writes);

  // The key was deleted behind the library's back: the lease is dropped.
  ASSERT_TRUE(keys_.delete_key());
  UploadResult missing = upload_event_batch(*queue_, context());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.failure().kind, DeliveryError::Kind::installation_key_missing);
  // The event had been claimed before the missing key was noticed. Releasing the lease leaves
  // attempts at 0, so the lack of a key does not count as a failed delivery.
  EXPECT_EQ(raw().query("SELECT ifnull(claim_token, 'none') || ' ' || attempts FROM batches"), "none 0");

  // The batch released above is claimed again here, now for an installation id that does not match
  // the queue's binding. It is blocked without a request, and the wait is "now" as after other
  // blocks.
  DeliveryContext other = context();
  other.installation_id = "ins_fedcba9876543210fedcba9876543210";
  EXPECT_EQ(*upload_event_batch(*queue_, other),
            std::pair(UploadOutcome{Kind::blocked, 0, 0, "installation_mismatch"}, kNowWait));
  EXPECT_EQ(sent(), 0u);
}

TEST_F(UploadTest, WaitRule) {
  EXPECT_EQ(step(), std::pair(UploadOutcome{Kind::idle}, kIdleWait));
  enqueue(1, 1);
  // The event is tied to a batch that is not due yet. A class with a pending batch gets no second
  // one, so the step has nothing to send and reports the 40 seconds that remain.
  ASSERT_TRUE(raw().exec("INSERT INTO batches (delivery_class, state, attempts, next_attempt_at, created_at) "
                         "VALUES ('custom_event', 'pending', 1, " + std::to_string(kNow + 40'000) +
                         ", 0); UPDATE events SET batch_id = 1"));
  EXPECT_EQ(step(), std::pair(UploadOutcome{Kind::idle}, (DeliveryWait{DeliveryWait::Kind::after, 40'000})));
  // The reported wait stops at 60 seconds although 80 remain. The 80 seconds must stay within the
  // rebase margin, or the schedule would reset the time to now and the batch would be sent.
  ASSERT_TRUE(raw().exec("UPDATE batches SET next_attempt_at = " + std::to_string(kNow + 80'000)));
  EXPECT_EQ(step(), std::pair(UploadOutcome{Kind::idle}, (DeliveryWait{DeliveryWait::Kind::after, 60'000})));
}

TEST_F(UploadTest, LostClaimAndFailedSettlements) {
  enqueue(1, 2);
  // The lease is taken over while the request is out.
  transport_.before = [&] { ASSERT_TRUE(raw().exec("UPDATE batches SET claim_token = 424242")); };
  EXPECT_EQ(step(), std::pair(UploadOutcome{Kind::claim_lost}, kNowWait));
  EXPECT_TRUE(acknowledged_.empty());
  // Clears the foreign lease so that the next step can claim the same batch again.
  ASSERT_TRUE(raw().exec("UPDATE batches SET claim_token = NULL, lease_until = NULL"));

  // A retry whose write fails: the lease is released, the failure returned.
  transport_.before = [] { testing::fault_vfs_arm(FaultCall::write, 1, SQLITE_IOERR_WRITE); };
  endpoint_.script_reply(BackendReply{503, {}, ""});
  UploadResult failed = upload_event_batch(*queue_, context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.failure().kind, DeliveryError::Kind::queue);
  EXPECT_TRUE(testing::fault_vfs_fired());
  // The rollback undid the raised attempt count, and the release that followed the failed write
  // went through.
  EXPECT_EQ(raw().query("SELECT ifnull(claim_token, 'none') || ' ' || attempts FROM batches"), "none 0");

  // An acknowledgement whose write fails fires no hook; the batch is sent
  // again, answered as duplicates, and the hook fires once.
  transport_.before = nullptr;
  transport_.after = [] { testing::fault_vfs_arm(FaultCall::write, 1, SQLITE_IOERR_WRITE); };
  failed = upload_event_batch(*queue_, context());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(acknowledged_.empty());
  EXPECT_EQ(raw().query("SELECT ifnull(claim_token, 'none') FROM batches"), "none");
  transport_.after = nullptr;
  // The back end has recorded both events by now, so it reports 0 accepted and 2 duplicates, which
  // still covers the batch and counts as delivered.
  EXPECT_EQ(step().first, (UploadOutcome{Kind::delivered, 0, 2, {}}));
  EXPECT_EQ(acknowledged_.size(), 1u);
  const std::vector<testing::ReceivedBatch> batches = endpoint_.batches();
  // Recorded are the lost claim, the failed acknowledgement and the final delivery; the scripted
  // 503 is not. The last two bodies must be equal, because a batch is rebuilt from the same stored
  // payloads in the same order.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1].body, batches[2].body);
}

}  // namespace
}  // namespace mivo
