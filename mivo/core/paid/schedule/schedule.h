// The paid-evidence schedule: how a subject expires after seven days and how
// the outcome of one evidence round changes it (phase, next due time, counters,
// decision history, attempt key). Pure computation on one subject and the wall
// clock in signed milliseconds since 1970; storing the result is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/paid/wire/paid_records.h"

namespace mivo {

// The first wall-clock millisecond that has no four-digit-year timestamp
// (10000-01-01T00:00:00Z). No subject is made or rescheduled at or after it.
inline constexpr std::int64_t kPaidTimeEndMs = 253'402'300'800'000;
// The failure of a time that has no timestamp text; reported as a paid-evidence
// failure of its own, never stored.
inline constexpr std::string_view kPaidTimeOutOfRange = "paid evidence time lies beyond the year 9999";

// A subject lives 7 days after its creation.
inline constexpr std::int64_t kSubjectLifetimeMs = 604'800'000;
inline constexpr std::size_t kDecisionHistoryLimit = 10;

enum class RoundOutcomeKind : std::uint8_t {
  decision,
  decided_without_evidence,
  failure_new_attempt,
  failure_same_attempt,
  failure_final,
};

struct RecollectAfter {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

struct RoundOutcome {
  RoundOutcomeKind kind = RoundOutcomeKind::decision;
  // decision only
  DecisionState decision_state = DecisionState::pending;
  RouteGate route_gate = RouteGate::unavailable;
  LookupStatus lookup_status = LookupStatus::unavailable;
  std::optional<RecollectAfter> recollect_after;
  // failures only
  std::string code;
};

// "2024-03-01T08:00:00Z", or with exactly three fraction digits when the
// millisecond part is not zero; before 1970 too. kPaidTimeOutOfRange beyond
// 9999-12-31T23:59:59.999Z (or before year 0).
Checked<std::string> schedule_time_text(std::int64_t ms);

// Milliseconds of a timestamp text (seconds × 1000 + nanoseconds / 10^6), or
// nullopt when it does not parse.
std::optional<std::int64_t> schedule_time_ms(std::string_view text);

// Unchanged while created + 7 days is at or after now or the subject is not
// active; else failed with "expired" and no due time.
Subject schedule_expire_subject(const Subject& subject, std::int64_t now_ms);

// The subject after one round; `new_key` is used where a new attempt begins.
// Fails with kPaidTimeOutOfRange, changing nothing, when the subject would need
// a due time that has no text (a wall clock in the year 10000 or later).
Checked<Subject> schedule_apply_outcome(const Subject& subject, const RoundOutcome& outcome, std::int64_t now_ms,
                                        std::string_view new_key);

// An active subject is due without a due time, with one that does not parse,
// or with one at or before now; decided and failed subjects never are.
bool schedule_subject_due(const Subject& subject, std::int64_t now_ms);

}  // namespace mivo
