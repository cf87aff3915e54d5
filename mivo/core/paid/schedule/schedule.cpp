/*
 * Moves one subject through its life as a pure function of the subject, the round's outcome and
 * the clock. Expiry and outcomes each return a changed copy, and the due check reads the time text
 * that an earlier outcome wrote. Times are computed in milliseconds but stored as text, so a due
 * time counts only once it has been formatted. An ended subject carries no due time.
 */
#include "mivo/core/paid/schedule/schedule.h"

#include <algorithm>
#include <limits>

#include "mivo/core/time/timestamp.h"
#include "mivo/core/time/utc_instant.h"

namespace mivo {

namespace {

constexpr std::int64_t kPendingBaseMs = 60'000;
constexpr std::int64_t kRecheckDefaultMs = 900'000;
constexpr std::int64_t kFailureBaseMs = 30'000;
constexpr std::int64_t kFailureCapMs = 3'600'000;
// Seven undecided rounds are rescheduled and the eighth ends the subject; likewise eleven failures
// are retried and the twelfth ends it.
constexpr std::uint32_t kUndecidedLimit = 7;
constexpr std::uint32_t kFailureLimit = 11;

void push_history(Subject& s, DecisionState state) {
  s.decision_states.push_back(state);
  if (s.decision_states.size() > kDecisionHistoryLimit) {
    // Drops from the front, so the newest entries stay: with 11 entries the first one goes. A
    // longer stored list is cut to the limit in one step too.
    s.decision_states.erase(s.decision_states.begin(),
                            s.decision_states.end() - static_cast<std::ptrdiff_t>(kDecisionHistoryLimit));
  }
}

void finish(Subject& s, SubjectPhase phase) {
  s.phase = phase;
  s.not_before.reset();
}

// recollect_after in milliseconds, saturated far beyond the year 9999 so the
// text writer refuses it rather than the arithmetic overflowing.
std::int64_t recollect_ms(const RecollectAfter& r) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
  if (r.seconds >= kLimit) return std::numeric_limits<std::int64_t>::max();
  return r.seconds * 1000 + static_cast<std::int64_t>(r.nanoseconds / 1'000'000);
}

}  // namespace

Checked<std::string> schedule_time_text(std::int64_t ms) {
  const Checked<UtcInstant> instant = UtcInstant::from_unix_millis(ms);
  if (!instant) return Failure{kPaidTimeOutOfRange};
  return format_utc_timestamp(*instant);
}

std::optional<std::int64_t> schedule_time_ms(std::string_view text) {
  const Checked<UtcInstant> instant = parse_utc_timestamp(text);
  if (!instant) return std::nullopt;
  return instant->seconds() * 1000 + static_cast<std::int64_t>(instant->nanoseconds() / 1'000'000);
}

Subject schedule_expire_subject(const Subject& subject, std::int64_t now_ms) {
  if (subject.phase != SubjectPhase::active) return subject;
  std::int64_t created = 0;
  if (const std::optional<std::int64_t> seconds = parse_utc_timestamp_seconds(subject.created_at)) {
    created = std::max<std::int64_t>(*seconds, 0) * 1000;
  }
  // An unreadable or pre-1970 creation time counts as 0, so such a subject expires under a
  // present-day clock instead of living on. The comparison lets a subject of exactly seven days
  // survive.
  if (created + kSubjectLifetimeMs >= now_ms) return subject;
  Subject out = subject;
  finish(out, SubjectPhase::failed);
  out.failure_code = "expired";
  return out;
}

Checked<Subject> schedule_apply_outcome(const Subject& subject, const RoundOutcome& outcome, std::int64_t now_ms,
                                        std::string_view new_key) {
  // Tested before the outcome is looked at, so even an outcome that needs no due time is refused.
  // It also keeps the additions to the clock below far from overflow.
  if (now_ms >= kPaidTimeEndMs) return Failure{kPaidTimeOutOfRange};
  Subject s = subject;
  switch (outcome.kind) {
    case RoundOutcomeKind::decision: {
      const std::uint32_t c =
          s.collections == std::numeric_limits<std::uint32_t>::max() ? s.collections : s.collections + 1;
      s.collections = c;
      s.failures = 0;
      s.decision_state = outcome.decision_state;
      s.route_gate = outcome.route_gate;
      s.lookup_status = outcome.lookup_status;
      s.failure_code.reset();
      push_history(s, outcome.decision_state);
      // Comes before the limit, so a decided answer in the eighth round still counts as decided.
      if (outcome.decision_state == DecisionState::decided) {
        finish(s, SubjectPhase::decided);
      } else if (c <= kUndecidedLimit) {
        std::int64_t h = 0;
        if (outcome.decision_state == DecisionState::recheck) {
          h = outcome.recollect_after && outcome.recollect_after->seconds >= 0 ? recollect_ms(*outcome.recollect_after)
                                                                               : now_ms + kRecheckDefaultMs;
        } else {
          // Doubles from one minute: c = 1 waits 60,000 ms and c = 7 waits 3,840,000 ms. The
          // branch holds c between 1 and 7, which keeps the shift small.
          h = now_ms + (kPendingBaseMs << (c - 1));
        }
        // A requested time in the past is raised to now, and a saturated one is refused by the
        // text writer.
        Checked<std::string> due = schedule_time_text(std::max(now_ms, h));
        if (!due) return due.failure();
        s.not_before = std::move(*due);
        s.attempt_key = std::string(new_key);
      } else {
        finish(s, SubjectPhase::failed);
        s.failure_code = "collection_limit";
      }
      break;
    }
    // No evidence was collected, so the collection and failure counts, route gate and lookup
    // status keep their old values.
    case RoundOutcomeKind::decided_without_evidence:
      finish(s, SubjectPhase::decided);
      s.decision_state = DecisionState::decided;
      s.failure_code.reset();
      push_history(s, DecisionState::decided);
      break;
    case RoundOutcomeKind::failure_new_attempt:
    case RoundOutcomeKind::failure_same_attempt: {
      // Saturating: a stored count is at most 12, but the record allows more.
      const std::uint32_t n = s.failures == std::numeric_limits<std::uint32_t>::max() ? s.failures : s.failures + 1;
      s.failures = n;
      s.failure_code = outcome.code;
      if (n > kFailureLimit) {
        finish(s, SubjectPhase::failed);
      } else {
        // Waits double from 30 seconds: n = 7 gives 1,920,000 ms, and n = 8 would give 3,840,000
        // ms but is capped at one hour.
        const std::int64_t wait = std::min(kFailureBaseMs << (n - 1), kFailureCapMs);
        Checked<std::string> due = schedule_time_text(now_ms + wait);
        if (!due) return due.failure();
        s.not_before = std::move(*due);
      }
      // Stands outside the limit check, so the key is replaced even when this failure ends the
      // subject.
      if (outcome.kind == RoundOutcomeKind::failure_new_attempt) s.attempt_key = std::string(new_key);
      break;
    }
    case RoundOutcomeKind::failure_final:
      finish(s, SubjectPhase::failed);
      s.failure_code = outcome.code;
      break;
  }
  return s;
}

bool schedule_subject_due(const Subject& subject, std::int64_t now_ms) {
  if (subject.phase != SubjectPhase::active) return false;
  if (!subject.not_before) return true;
  const std::optional<std::int64_t> due = schedule_time_ms(*subject.not_before);
  // A due time that can't be read counts as due, since it would otherwise hold the subject back.
  return !due || *due <= now_ms;
}

}  // namespace mivo
