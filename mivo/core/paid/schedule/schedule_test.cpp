/*
 * Exercises the schedule at its edges: time text around 1970 and the year 9999, expiry to the
 * millisecond, the growing waits, the round limits and the due rule. Small builders make a new
 * subject and the outcomes, and most tests hold the clock at one fixed instant so that expected
 * times are simple sums. Several tests feed each result into the next call, as a stored subject
 * would be. The last one replaces hand-picked cases with seeded random rounds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "mivo/core/paid/schedule/schedule.h"

namespace mivo {
namespace {

constexpr std::int64_t kNow = 1'709'280'000'000;  // 2024-03-01T08:00:00Z

// An active subject with no due time, zero counts and an empty history, created by default at the
// fixed test instant.
Subject fresh(std::string created_at = "2024-03-01T08:00:00Z") {
  return Subject{.purpose = SubjectPurpose::install,
                 .subject_id = "ins_0123456789abcdef0123456789abcdef",
                 .created_at = std::move(created_at),
                 .attempt_key = "paid-install-old"};
}

RoundOutcome decision(DecisionState state, std::optional<RecollectAfter> recollect = std::nullopt) {
  return RoundOutcome{.kind = RoundOutcomeKind::decision, .decision_state = state, .route_gate = RouteGate::direct,
                      .lookup_status = LookupStatus::ok, .recollect_after = recollect};
}

// The default code suits tests in which the text does not matter.
RoundOutcome failure(RoundOutcomeKind kind, std::string code = "network") {
  return RoundOutcome{.kind = kind, .code = std::move(code)};
}

TEST(ScheduleTime, Text) {
  EXPECT_EQ(*schedule_time_text(1'709'280'000'250), "2024-03-01T08:00:00.250Z");
  EXPECT_EQ(*schedule_time_text(1'709'280'000'000), "2024-03-01T08:00:00Z");
  // The last millisecond that has a text; the next one is the first to be refused.
  EXPECT_EQ(*schedule_time_text(kPaidTimeEndMs - 1), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(schedule_time_text(kPaidTimeEndMs).failure().text(), kPaidTimeOutOfRange);
  // One millisecond before 1970 must land in the previous second as .999, not be rounded towards
  // zero.
  EXPECT_EQ(*schedule_time_text(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(schedule_time_ms("1969-12-31T23:59:59.999Z"), -1);
  EXPECT_EQ(schedule_time_ms("2024-03-01T08:00:00.250Z"), 1'709'280'000'250);
  EXPECT_FALSE(schedule_time_ms("yesterday"));
}

TEST(ScheduleExpire, Boundaries) {
  const Subject s = fresh("1970-01-01T00:00:00Z");
  // Created at 0, so now equals the end of the lifetime exactly and the subject must come back
  // unchanged; one millisecond later it has expired.
  EXPECT_EQ(schedule_expire_subject(s, kSubjectLifetimeMs), s);
  const Subject expired = schedule_expire_subject(s, kSubjectLifetimeMs + 1);
  EXPECT_EQ(expired.phase, SubjectPhase::failed);
  EXPECT_EQ(expired.failure_code, "expired");
  EXPECT_FALSE(expired.not_before);
  EXPECT_EQ(expired.attempt_key, s.attempt_key);
  // Unparsable and pre-1970 creation times count from 1970.
  EXPECT_EQ(schedule_expire_subject(fresh("not a time"), kNow).phase, SubjectPhase::failed);
  // Counted from 1960 this subject would be long expired. Raised to 1970 it is exactly seven days
  // old and still active.
  EXPECT_EQ(schedule_expire_subject(fresh("1960-01-01T00:00:00Z"), kSubjectLifetimeMs).phase, SubjectPhase::active);
  Subject decided = fresh("not a time");
  decided.phase = SubjectPhase::decided;
  EXPECT_EQ(schedule_expire_subject(decided, kNow), decided);
}

TEST(ScheduleDecision, PendingWaitsAndLimit) {
  Subject s = fresh();
  // The clock stands still while each result feeds the next round, so only the collection count
  // makes the waits grow.
  for (std::uint32_t c = 1; c <= 7; ++c) {
    const Checked<Subject> next = schedule_apply_outcome(s, decision(DecisionState::pending), kNow, "k" + std::to_string(c));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->phase, SubjectPhase::active);
    EXPECT_EQ(next->collections, c);
    EXPECT_EQ(next->attempt_key, "k" + std::to_string(c));
    EXPECT_EQ(schedule_time_ms(*next->not_before), kNow + (std::int64_t{60'000} << (c - 1))) << c;
    s = *next;
  }
  // The seventh wait is 60,000 shifted left by 6, or 3,840,000 ms, which is 64 minutes.
  EXPECT_EQ(*s.not_before, *schedule_time_text(kNow + 3'840'000));
  // A recheck after seven pending answers shows that both kinds share one limit. No new attempt
  // begins, so the key stays k7.
  const Subject eighth = *schedule_apply_outcome(s, decision(DecisionState::recheck), kNow, "k8");
  EXPECT_EQ(eighth.phase, SubjectPhase::failed);
  EXPECT_EQ(eighth.failure_code, "collection_limit");
  EXPECT_EQ(eighth.attempt_key, "k7");
  EXPECT_FALSE(eighth.not_before);
}

TEST(ScheduleDecision, RecheckAndHistory) {
  struct Case {
    std::string name;
    std::optional<RecollectAfter> recollect;
    std::int64_t want;
  };
  // The future case asks for 100 seconds and 500,000,000 ns past now, which is 100,500 ms. A
  // negative time is treated like a missing one and gets the default of 15 minutes, while a past
  // one becomes now.
  const Case cases[] = {
      {"future", RecollectAfter{kNow / 1000 + 100, 500'000'000}, kNow + 100'500},
      {"past", RecollectAfter{kNow / 1000 - 100, 0}, kNow},
      {"missing", std::nullopt, kNow + 900'000},
      {"negative", RecollectAfter{-5, 0}, kNow + 900'000},
  };
  for (const Case& c : cases) {
    const Checked<Subject> s = schedule_apply_outcome(fresh(), decision(DecisionState::recheck, c.recollect), kNow, "n");
    ASSERT_TRUE(s.ok()) << c.name;
    EXPECT_EQ(schedule_time_ms(*s->not_before), c.want) << c.name;
  }
  // Multiplying this many seconds by 1000 would overflow; the value saturates instead and is
  // refused when it is turned into text.
  const Checked<Subject> far = schedule_apply_outcome(
      fresh(), decision(DecisionState::recheck, RecollectAfter{INT64_MAX, 0}), kNow, "n");
  EXPECT_EQ(far.failure().text(), kPaidTimeOutOfRange);

  Subject h = fresh();
  h.collections = 0;
  // Starts with recheck and alternates. The eleventh entry pushes out that first recheck, so
  // pending must then be at the front.
  for (int i = 0; i < 10; ++i) h.decision_states.push_back(i % 2 ? DecisionState::pending : DecisionState::recheck);
  h.failures = 5;
  h.failure_code = "network";
  const Subject decided = *schedule_apply_outcome(h, decision(DecisionState::decided), kNow, "n");
  EXPECT_EQ(decided.phase, SubjectPhase::decided);
  EXPECT_EQ(decided.attempt_key, h.attempt_key);
  EXPECT_EQ(decided.failures, 0u);
  EXPECT_FALSE(decided.failure_code);
  ASSERT_EQ(decided.decision_states.size(), 10u);
  EXPECT_EQ(decided.decision_states.front(), DecisionState::pending);
  EXPECT_EQ(decided.decision_states.back(), DecisionState::decided);

  const Subject without = *schedule_apply_outcome(h, RoundOutcome{.kind = RoundOutcomeKind::decided_without_evidence}, kNow, "n");
  EXPECT_EQ(without.phase, SubjectPhase::decided);
  EXPECT_EQ(without.decision_state, DecisionState::decided);
  // Unlike a decision, this outcome leaves the earlier failure count alone.
  EXPECT_EQ(without.failures, 5u);
  EXPECT_EQ(without.decision_states.back(), DecisionState::decided);
}

TEST(ScheduleFailure, WaitsLimitAndKeys) {
  Subject s = fresh();
  for (std::uint32_t n = 1; n <= 11; ++n) {
    const Subject next = *schedule_apply_outcome(s, failure(RoundOutcomeKind::failure_same_attempt), kNow, "new");
    EXPECT_EQ(next.failures, n);
    EXPECT_EQ(next.attempt_key, "paid-install-old");
    // The cap takes effect from n = 8, where 30,000 shifted left by 7 is 3,840,000.
    EXPECT_EQ(schedule_time_ms(*next.not_before), kNow + std::min<std::int64_t>(std::int64_t{30'000} << (n - 1), 3'600'000)) << n;
    s = next;
  }
  // One failure past the limit: the subject ends with the code of this last failure, and it still
  // takes the new key.
  const Subject twelfth = *schedule_apply_outcome(s, failure(RoundOutcomeKind::failure_new_attempt, "tls"), kNow, "new");
  EXPECT_EQ(twelfth.phase, SubjectPhase::failed);
  EXPECT_EQ(twelfth.failure_code, "tls");
  EXPECT_EQ(twelfth.attempt_key, "new");
  EXPECT_FALSE(twelfth.not_before);

  const Subject final_failure = *schedule_apply_outcome(fresh(), failure(RoundOutcomeKind::failure_final, "rejected"), kNow, "new");
  EXPECT_EQ(final_failure.phase, SubjectPhase::failed);
  EXPECT_EQ(final_failure.failure_code, "rejected");
  EXPECT_EQ(final_failure.attempt_key, "paid-install-old");
  // A final failure needs no due time, yet a clock at the bound is refused all the same.
  EXPECT_EQ(schedule_apply_outcome(fresh(), failure(RoundOutcomeKind::failure_final), kPaidTimeEndMs, "n").failure().text(),
            kPaidTimeOutOfRange);
}

TEST(ScheduleDue, Rule) {
  Subject s = fresh();
  EXPECT_TRUE(schedule_subject_due(s, kNow));
  // One millisecond after the test instant, so the next two checks fall on either side of the due
  // time.
  s.not_before = "2024-03-01T08:00:00.001Z";
  EXPECT_FALSE(schedule_subject_due(s, kNow));
  EXPECT_TRUE(schedule_subject_due(s, kNow + 1));
  s.not_before = "garbage";
  EXPECT_TRUE(schedule_subject_due(s, kNow));
  s.phase = SubjectPhase::decided;
  s.not_before.reset();
  EXPECT_FALSE(schedule_subject_due(s, kNow));
}

// Random rounds near the year-9999 bound: every result keeps its counts and
// history within the document's limits and writes only canonical times, or is
// refused as out of range; nothing overflows (UBSan watches the arithmetic).
TEST(ScheduleProperty, RandomRoundsNearTheBound) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(42);
  for (int run = 0; run < 300; ++run) {
    Subject s = fresh();
    for (int step = 0; step < 40 && s.phase == SubjectPhase::active; ++step) {
      // Lies within the last 10,000,000 ms before the bound, under three hours. In every seventh
      // run the added 5 ms can carry the clock onto or past the bound.
      const std::int64_t now = kPaidTimeEndMs - static_cast<std::int64_t>(rng() % 10'000'000) + (run % 7 == 0 ? 5 : 0);
      RoundOutcome o;
      switch (rng() % 5) {
        case 0:
          // The cast lets the seconds be negative or huge, which reaches both the default wait and
          // the saturation.
          o = decision(static_cast<DecisionState>(rng() % 3),
                       rng() % 2 ? std::optional<RecollectAfter>{RecollectAfter{static_cast<std::int64_t>(rng()), 0}}
                                 : std::nullopt);
          break;
        case 1: o = RoundOutcome{.kind = RoundOutcomeKind::decided_without_evidence}; break;
        case 2: o = failure(RoundOutcomeKind::failure_new_attempt); break;
        case 3: o = failure(RoundOutcomeKind::failure_same_attempt); break;
        default: o = failure(RoundOutcomeKind::failure_final); break;
      }
      const Checked<Subject> next = schedule_apply_outcome(s, o, now, "k");
      // A refusal returns no subject, so the next step goes on from the old one with another clock
      // and outcome.
      if (!next) {
        EXPECT_EQ(next.failure().text(), kPaidTimeOutOfRange);
        continue;
      }
      s = *next;
      // One above the number of rescheduled rounds, because the round that ends the subject is
      // counted too; the same holds for the 12 failures.
      EXPECT_LE(s.collections, 8u);
      EXPECT_LE(s.failures, 12u);
      EXPECT_LE(s.decision_states.size(), kDecisionHistoryLimit);
      if (s.not_before) {
        const std::optional<std::int64_t> ms = schedule_time_ms(*s.not_before);
        ASSERT_TRUE(ms);
        // Reading the text and writing it again must give the same characters, which proves the
        // stored form is canonical.
        EXPECT_EQ(*schedule_time_text(*ms), *s.not_before);
        EXPECT_EQ(s.phase, SubjectPhase::active);
      }
    }
  }
}

}  // namespace
}  // namespace mivo
