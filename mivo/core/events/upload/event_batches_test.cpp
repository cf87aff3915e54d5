/*
 * Drives claiming and settling of batches against a real queue file in a temporary folder. The
 * fixture opens the queue first; a second SQLite connection then plants events and edits rows
 * behind the queue's back, and reads the committed result after the queue's calls. Because planted
 * rows bypass the queue, the tests must keep the counters in queue_state in step themselves. Most
 * tests claim a batch, change its row or the clock value passed in, and check what the next claim
 * or settlement does with it.
 */
#include "mivo/core/events/upload/event_batches.h"

#include <gtest/gtest.h>

#include <string>

#include "mivo/core/events/testing/queue_files.h"

namespace mivo {
namespace {

using testing::RawConnection;
using testing::TempDir;

using testing::kBinding;
using testing::kNow;
constexpr AllowedClasses kAll{true, true, true};
// The flags go by class order, so the middle one is custom_event.
constexpr AllowedClasses kCustom{false, true, false};

// A one-digit n gives 7 bytes, as in {"n":1}; the byte totals expected below build on that.
std::string payload(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // The old handle is dropped before the same path is opened again, so two queue objects do not
  // hold the file at once.
  void open(QueueLimits limits = {}) {
    queue_.reset();
    QueueResult<EventQueue> q = open_event_queue(path_, kBinding, limits, kNow);
    ASSERT_TRUE(q) << q.failure().message.text();
    queue_.emplace(std::move(*q));
  }
  // Connects on first use, after SetUp has opened the queue at this path. It is a separate
  // connection, so it sees what the queue has committed and nothing of a transaction that was
  // rolled back.
  RawConnection& raw() {
    if (!raw_) raw_.emplace(path_);
    return *raw_;
  }
  // Stored events planted as the queue would store them, counters kept.
  void plant(int from, int to, std::string_view cls = "custom_event") {
    // Rows and counters go in one transaction, so the queue cannot see events that queue_state
    // does not count yet. No batch_id is given, which leaves the events unbatched.
    std::string sql = "BEGIN;";
    std::int64_t bytes = 0;
    for (int n = from; n <= to; ++n) {
      sql += "INSERT INTO events (event_id, idempotency_key, delivery_class, payload, enqueued_at) VALUES ('e" +
             std::to_string(n) + "', 'evt-e" + std::to_string(n) + "', '" + std::string(cls) + "', CAST('" +
             payload(n) + "' AS BLOB), 1);";
      bytes += static_cast<std::int64_t>(payload(n).size());
    }
    // Both ends are included: plant(5, 6) adds 2 events and 14 bytes.
    sql += "UPDATE queue_state SET event_count = event_count + " + std::to_string(to - from + 1) +
           ", payload_bytes = payload_bytes + " + std::to_string(bytes) + "; COMMIT;";
    ASSERT_TRUE(raw().exec(sql)) << raw().error();
  }
  // Takes a table name, with a WHERE clause after it if wanted.
  std::int64_t count(const std::string& where) { return raw().query_int("SELECT COUNT(*) FROM " + where); }
  // For tests that need a batch. When there is none, the failure is recorded and an empty
  // ClaimedBatch returned, so the test runs on without reading an empty optional.
  ClaimedBatch claim(std::uint64_t now = kNow, AllowedClasses allowed = kAll) {
    QueueResult<std::optional<ClaimedBatch>> c = claim_batch(*queue_, now, allowed);
    EXPECT_TRUE(c && c->has_value()) << (c ? "none" : c.failure().message.text());
    return c && *c ? **c : ClaimedBatch{};
  }
  // For tests where no batch is a proper answer: nullopt passes, and just a failed call is
  // reported.
  std::optional<ClaimedBatch> try_claim(std::uint64_t now = kNow, AllowedClasses allowed = kAll) {
    QueueResult<std::optional<ClaimedBatch>> c = claim_batch(*queue_, now, allowed);
    EXPECT_TRUE(c) << c.failure().message.text();
    return c ? *c : std::nullopt;
  }

  // The order matters: path_ is built from dir_, and members are destroyed in reverse, so both
  // connections close before the folder object goes.
  TempDir dir_;
  std::string path_ = dir_.file("event_queue.sqlite3");
  std::optional<EventQueue> queue_;
  std::optional<RawConnection> raw_;
};

TEST_F(BatchTest, ClaimFormsOneBatchPerClassAndSettlesByToken) {
  plant(1, 3);
  plant(4, 4, "system");
  const ClaimedBatch first = claim();
  EXPECT_EQ(first.delivery_class, DeliveryClass::custom_event);  // oldest unbatched event first
  EXPECT_EQ(first.body, "{\"events\":[{\"n\":1},{\"n\":2},{\"n\":3}]}");
  EXPECT_EQ(first.event_ids, (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(first.attempts, 0u);
  EXPECT_EQ(first.lease_until, static_cast<std::int64_t>(kNow) + kBatchLeaseMs);

  // The lease runs: no second batch for that class, the other class gets one.
  plant(5, 6);
  // e5 and e6 are waiting, but the leased batch of their class holds them back.
  EXPECT_FALSE(try_claim(kNow, kCustom));
  const ClaimedBatch second = claim();
  EXPECT_EQ(second.delivery_class, DeliveryClass::system);
  EXPECT_GT(second.claim_token, first.claim_token);
  EXPECT_EQ(count("batches"), 2);

  // The lease ends and the batch is claimed again under a new token; the old
  // token settles nothing.
  const ClaimedBatch again = claim(kNow + kBatchLeaseMs, kCustom);
  // The claim came at exactly lease_until (kNow + 180,000), so a lease is already over at that
  // millisecond. The batch keeps its three events; e5 and e6 do not join it.
  EXPECT_EQ(again.batch_id, first.batch_id);
  EXPECT_EQ(again.body, first.body);
  // A lost claim is a successful call that answers false, not a failure, and the six events stay.
  EXPECT_FALSE(*acknowledge_batch(*queue_, first));
  EXPECT_FALSE(*retry_batch(*queue_, first, kNow, "client_error"));
  EXPECT_FALSE(*block_batch(*queue_, first, "http_error", kNow));
  EXPECT_FALSE(*release_batch_lease(*queue_, first));
  EXPECT_EQ(count("events"), 6);

  EXPECT_TRUE(*acknowledge_batch(*queue_, again));
  EXPECT_EQ(count("events WHERE event_id IN ('e1','e2','e3')"), 0);
  EXPECT_EQ(count("batches"), 1);
  const QueueStats stats = *queue_read_stats(*queue_);
  // e4, e5 and e6 remain with 7 bytes of payload apiece, so acknowledging also took the deleted
  // events off the counters.
  EXPECT_EQ(stats.event_count, 3);
  EXPECT_EQ(stats.payload_bytes, 3 * 7);
  EXPECT_FALSE(*acknowledge_batch(*queue_, again));
}

TEST_F(BatchTest, EveryOperationIsOneCountedWrite) {
  // The count adds up as try_claim 1, next_delivery_time 2, claim 3, release 4, acknowledge 5. The
  // planting in between runs on the other connection and is not counted.
  const std::uint32_t before = queue_->committed_writes();
  EXPECT_FALSE(try_claim());  // nothing to claim, still one transaction
  EXPECT_EQ(queue_->committed_writes(), before + 1);
  ASSERT_TRUE(next_delivery_time(*queue_, kNow, kAll));
  EXPECT_EQ(queue_->committed_writes(), before + 2);
  plant(1, 1);
  const ClaimedBatch b = claim();
  EXPECT_TRUE(*release_batch_lease(*queue_, b));
  EXPECT_FALSE(*acknowledge_batch(*queue_, b));  // a lost claim counts too
  EXPECT_EQ(queue_->committed_writes(), before + 5);

  // Without a class nothing is touched.
  QueueResult<std::optional<ClaimedBatch>> none = claim_batch(*queue_, kNow, {false, false, false});
  // With no class allowed, a claim is a failure, while next_delivery_time succeeds with no time.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.failure().message.text(), "at least one event delivery class must be allowed");
  EXPECT_FALSE(next_delivery_time(*queue_, kNow, {false, false, false}).value());
  EXPECT_EQ(queue_->committed_writes(), before + 5);
}

TEST_F(BatchTest, OldestDueBatchIsClaimedFirst) {
  plant(1, 1, "activity");
  plant(2, 2, "system");
  const ClaimedBatch a = claim(kNow);
  const ClaimedBatch s = claim(kNow + 1);
  ASSERT_TRUE(*release_batch_lease(*queue_, a));
  ASSERT_TRUE(*release_batch_lease(*queue_, s));
  EXPECT_EQ(claim(kNow + 2).batch_id, a.batch_id);  // older created_at, later class
  // Equal creation times leave the ID as the tie-breaker. The claim just taken is cleared too, or
  // its lease would keep that batch out of the choice.
  ASSERT_TRUE(raw().exec("UPDATE batches SET created_at = 5, claim_token = NULL, lease_until = NULL"));
  EXPECT_EQ(claim(kNow + 3).batch_id, std::min(a.batch_id, s.batch_id));  // tie: smaller ID
}

TEST_F(BatchTest, RebaseOfFarDueTimesIsWrittenBack) {
  struct Case {
    const char* what;
    std::int64_t next_ahead;
    std::optional<std::int64_t> lease_ahead;
    bool claimable;
    std::int64_t stored_next;
  };
  // The cases sit on both sides of the margins: a time one millisecond beyond its margin is pulled
  // back and the batch can be claimed now, while a time exactly on the margin is believed and
  // waited for.
  const std::int64_t now = static_cast<std::int64_t>(kNow);
  const Case cases[] = {
      {"attempt 90,001 ms ahead is rebased", 90'001, std::nullopt, true, now},
      {"attempt 90,000 ms ahead stays", 90'000, std::nullopt, false, now + 90'000},
      {"lease 180,001 ms ahead is cut", 0, 180'001, true, now},
      {"lease 180,000 ms ahead stays", 0, 180'000, false, now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Deleting rows directly leaves the counters behind, so they are reset by hand before the next
    // case.
    ASSERT_TRUE(raw().exec("DELETE FROM events; DELETE FROM batches; UPDATE queue_state SET event_count = 0, "
                           "payload_bytes = 0"));
    plant(1, 1);
    // Claiming forms the batch row and releasing frees it, which gives the case a row to write its
    // times into.
    const ClaimedBatch b = claim();
    ASSERT_TRUE(*release_batch_lease(*queue_, b));
    const std::string lease = c.lease_ahead ? std::to_string(now + *c.lease_ahead) : "NULL";
    // Token and lease are set or cleared together, as a claim and its release would leave them.
    ASSERT_TRUE(raw().exec("UPDATE batches SET next_attempt_at = " + std::to_string(now + c.next_ahead) +
                           ", claim_token = " + (c.lease_ahead ? "999999" : "NULL") + ", lease_until = " + lease));
    EXPECT_EQ(try_claim().has_value(), c.claimable);
    // Read through the other connection, so this shows the rebased time was committed and not just
    // used in memory.
    EXPECT_EQ(raw().query_int("SELECT next_attempt_at FROM batches"), c.stored_next);
  }
}

TEST_F(BatchTest, NextDeliveryTime) {
  const std::int64_t now = static_cast<std::int64_t>(kNow);
  EXPECT_FALSE(next_delivery_time(*queue_, kNow, kAll).value());
  plant(1, 1);
  const ClaimedBatch b = claim();
  ASSERT_TRUE(*retry_batch(*queue_, b, kNow + 40'000, "network_error"));
  // 40 seconds is within the 90-second margin, so the time is reported as stored and not rebased.
  EXPECT_EQ(next_delivery_time(*queue_, kNow, kAll).value(), now + 40'000);
  plant(2, 2, "system");
  // The unbatched system event can go at once, which beats the waiting batch; with custom_event
  // alone allowed, the wait is back.
  EXPECT_EQ(next_delivery_time(*queue_, kNow, kAll).value(), now);
  EXPECT_EQ(next_delivery_time(*queue_, kNow, kCustom).value(), now + 40'000);
  // A lease that ends later than the attempt time wins.
  ASSERT_TRUE(raw().exec("UPDATE batches SET claim_token = 77, lease_until = " + std::to_string(now + 50'000)));
  EXPECT_EQ(next_delivery_time(*queue_, kNow, kCustom).value(), now + 50'000);
}

TEST_F(BatchTest, RetryAndBlockSettlements) {
  plant(1, 2);
  ClaimedBatch b = claim();
  // Raising attempts leaves the claim token alone, so b still settles the batch. The retry then
  // meets both upper limits: attempts stays at 2^31-1 instead of wrapping, and UINT64_MAX is
  // stored as INT64_MAX.
  ASSERT_TRUE(raw().exec("UPDATE batches SET attempts = 2147483647"));
  EXPECT_TRUE(*retry_batch(*queue_, b, UINT64_MAX, "network_error"));
  EXPECT_EQ(raw().query_int("SELECT attempts FROM batches"), 2147483647);
  EXPECT_EQ(raw().query_int("SELECT next_attempt_at FROM batches"), INT64_MAX);
  EXPECT_EQ(raw().query("SELECT last_error_code FROM batches"), "network_error");
  EXPECT_EQ(raw().query_int("SELECT count(*) FROM batches WHERE claim_token IS NULL AND lease_until IS NULL"), 1);

  // A due time in the past makes the batch claimable at kNow.
  ASSERT_TRUE(raw().exec("UPDATE batches SET next_attempt_at = 0"));
  b = claim();
  EXPECT_EQ(b.attempts, 2147483647u);
  EXPECT_TRUE(*block_batch(*queue_, b, "installation_mismatch", kNow + 5));
  EXPECT_EQ(raw().query("SELECT state || ' ' || blocked_at FROM batches"), "blocked " + std::to_string(kNow + 5));
  EXPECT_FALSE(try_claim());  // never sent again

  struct Code {
    std::string code;
    bool valid;
  };
  // The pairs mark the limits: 65 bytes is refused and 64 accepted, and a digit or capital at the
  // start or a hyphen inside is refused.
  const Code codes[] = {{"", false},           {std::string(65, 'a'), false}, {"1abc", false}, {"Abc", false},
                        {"http-error", false}, {std::string(64, 'a'), true},  {"client_error", true},
                        {"installation_mismatch", true}};
  for (const Code& c : codes) {
    EXPECT_EQ(batch_code_valid(c.code), c.valid) << c.code;
    if (c.valid) continue;
    // The batch is already blocked here, and a bad code is still reported as a failure with its
    // own message.
    EXPECT_EQ(retry_batch(*queue_, b, kNow, c.code).failure().message.text(), "retry code is invalid");
    EXPECT_EQ(block_batch(*queue_, b, c.code, kNow).failure().message.text(), "blocked code is invalid");
  }
}

TEST_F(BatchTest, FullBatchBody) {
  plant(1, 501);
  const ClaimedBatch b = claim();
  ASSERT_EQ(b.event_ids.size(), 500u);
  std::size_t payloads = 0;
  for (int n = 1; n <= 500; ++n) payloads += payload(n).size();
  // 13 bytes are the frame, 11 for {"events":[ and 2 for ]}, and 499 are the commas between 500
  // payloads. The 501st event stays out of the batch.
  EXPECT_EQ(b.body.size(), 13 + payloads + 499);
  EXPECT_EQ(b.event_ids.back(), "e500");
}

// Rows the queue never writes, planted with the engine's checks off: each one
// fails the claim (or the acknowledgement) and the transaction leaves nothing.
TEST_F(BatchTest, CorruptRowsFailAndLeaveNothing) {
  struct Case {
    const char* what;
    int events;
    const char* plant_sql;
    const char* failure;
    bool at_ack = false;
  };
  const Case cases[] = {
      {"event of an unknown class", 1, "UPDATE events SET delivery_class = 'bulk'",
       "a batch's events and the batch disagree on the delivery class"},
      {"class mismatch", 2, "UPDATE events SET delivery_class = 'system' WHERE event_id = 'e2'",
       "a batch's events and the batch disagree on the delivery class"},
      {"no events", 1, "UPDATE events SET batch_id = NULL", "a claimed batch must hold 1..500 events"},
      {"501 events", 501, "UPDATE events SET batch_id = (SELECT batch_id FROM batches)",
       "a claimed batch must hold 1..500 events"},
      {"negative time", 1, "UPDATE batches SET created_at = -1", "a stored number is negative"},
      {"acknowledgement count mismatch", 2, "UPDATE events SET batch_id = NULL WHERE event_id = 'e2'",
       "acknowledgement did not cover the complete batch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(raw().exec("PRAGMA ignore_check_constraints = ON; DELETE FROM events; DELETE FROM batches; "
                           "UPDATE queue_state SET event_count = 0, payload_bytes = 0"));
    plant(1, c.events);
    ClaimedBatch b = claim();
    if (!c.at_ack) {
      // Without the release, the next claim would stop at the running lease and not reach the
      // planted damage. The acknowledgement case keeps its claim, since it needs a valid token.
      ASSERT_TRUE(*release_batch_lease(*queue_, b));
    }
    // The damage comes after the batch is formed. With 501 events, the first claim takes 500 and
    // this update attaches the leftover one.
    ASSERT_TRUE(raw().exec(c.plant_sql)) << raw().error();
    // A NULL claim_token makes the joined text NULL, and group_concat skips it. A claim wrongly
    // left behind would therefore appear as token:lease and change the snapshot.
    const std::string before = raw().query("SELECT group_concat(claim_token || ':' || ifnull(lease_until, '-')) "
                                           "FROM batches") +
                               std::to_string(count("events WHERE batch_id IS NULL"));
    const std::int64_t token = raw().query_int("SELECT last_claim_token FROM queue_state");
    if (c.at_ack) {
      QueueResult<bool> r = acknowledge_batch(*queue_, b);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.failure().message.text(), c.failure);
      // Both events are still there, so the deletion of the one that was covered was rolled back.
      EXPECT_EQ(count("events"), c.events);
    } else {
      QueueResult<std::optional<ClaimedBatch>> r = claim_batch(*queue_, kNow, kAll);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.failure().kind, QueueErrorKind::corrupt);
      EXPECT_EQ(r.failure().message.text(), c.failure);
    }
    // The token counter is part of the same transaction, so a failed claim uses up no token.
    EXPECT_EQ(raw().query_int("SELECT last_claim_token FROM queue_state"), token);
    EXPECT_EQ(raw().query("SELECT group_concat(claim_token || ':' || ifnull(lease_until, '-')) FROM batches") +
                  std::to_string(count("events WHERE batch_id IS NULL")),
              before);
  }

  // A batch of an unknown class belongs to no class: never claimed, and its
  // events are not batched again.
  ASSERT_TRUE(raw().exec("DELETE FROM events; DELETE FROM batches; UPDATE queue_state SET event_count = 0, "
                         "payload_bytes = 0"));
  plant(1, 1);
  ASSERT_TRUE(*release_batch_lease(*queue_, claim()));
  ASSERT_TRUE(raw().exec("UPDATE batches SET delivery_class = 'bulk'"));
  EXPECT_FALSE(try_claim());
  EXPECT_EQ(count("batches"), 1);
}

}  // namespace
}  // namespace mivo
