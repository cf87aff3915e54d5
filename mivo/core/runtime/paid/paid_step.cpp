/*
 * Drives the paid evidence work of a worker: each run prepares the stored document and then does
 * at most one network job, either fetching pending conversions or submitting evidence for one due
 * subject. The paid_evidence_timer decides when the next run comes; it is set to the current time
 * after network work and otherwise to the next due time. PaidStepState holds the document copy,
 * unsent submissions, fetch generations and failure code. A store failure stops the timer until
 * paid_turn starts the state afresh. install_paid_steps connects these functions to the worker,
 * and paid_publish_state copies the result into the shared state.
 */
#include "mivo/core/runtime/paid/paid_step.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "mivo/core/config/paid_inputs.h"
#include "mivo/core/paid/schedule/attempt_key.h"
#include "mivo/core/paid/store/paid_document.h"
#include "mivo/core/paid/store/paid_updates.h"
#include "mivo/core/paid/wire/paid_exchange.h"
#include "mivo/core/requests/worker_steps.h"
#include "mivo/core/runtime/paid/paid_round.h"
#include "mivo/core/saturating.h"

namespace mivo {
namespace {

constexpr std::uint64_t kFirstFetchRetryMs = 30'000;
constexpr std::uint64_t kLongestFetchRetryMs = 300'000;

// Values above the int64 maximum are held at that maximum. A plain cast would make them negative,
// and every expiry would then look as if it lay in the future.
std::int64_t signed_ms(std::uint64_t ms) {
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ms);
}

// A store given in the parts wins over the host's own. The pointer is borrowed from its owner and
// is null when neither has one, which run_paid_evidence checks before use.
const DocumentStore* store_of(const WorkerContext& c, const PaidStep& step) {
  if (step.parts.store) return step.parts.store.get();
  return c.host.store.get();
}

const HostPlatform* platform_of(const WorkerContext& c, const PaidStep& step) {
  if (step.parts.platform) return step.parts.platform.get();
  return c.host.platform.get();
}

// Empty until there is both an identity record and an installation in it. The binding ties stored
// data to this key and installation, and is built anew on each run so that it follows an identity
// change.
std::optional<PaidIdentityBinding> identity_binding(const WorkerContext& c) {
  if (!c.installation || !c.installation->installation) return std::nullopt;
  return PaidIdentityBinding{.bootstrap_generation = c.installation->bootstrap_generation,
                             .key_thumbprint = c.installation->key_thumbprint,
                             .installation_id = c.installation->installation->installation_id};
}

// The touch lives in the shared state, so it is read under state_lock. The answer is a snapshot;
// run_paid_evidence takes it once and uses it for the whole run.
bool touch_is_paid(const WorkerContext& c) {
  std::lock_guard lock(c.shared->state_lock);
  const std::optional<PublishedTouch>& touch = c.shared->state.attribution_touch;
  return touch && touch->touch_kind == TouchKind::paid;
}

std::string failure_code_of(const PaidUpdateFailure& failure) {
  switch (failure.kind) {
    case PaidUpdateFailureKind::newer_schema: return "paid_evidence_newer_schema";
    case PaidUpdateFailureKind::unreadable: return "paid_evidence_unreadable";
    // A wall clock beyond the year 9999 cannot be stored; it counts as a
    // failure of the store like any other.
    case PaidUpdateFailureKind::store:
    case PaidUpdateFailureKind::time_out_of_range: break;
  }
  return "paid_evidence_failed";
}

// Stops the timer as well as setting the code. While the code is set, neither paid_schedule_now
// nor the end of a run arms the timer again.
void record_failure(WorkerContext& c, PaidStep& step, const PaidUpdateFailure& failure) {
  c.paid_evidence_timer.reset();
  step.state.failure_code = failure_code_of(failure);
}

// Runs once per step, from whichever entry point comes first. The startup overrides are moved out
// of the parts, so a second pass would work on a moved-from value.
void take_overrides(PaidStep& step) {
  if (step.state.overrides_taken) return;
  step.state.overrides_taken = true;
  TakenOverrides taken = take_paid_evidence_overrides(std::move(step.parts.startup_overrides), step.parts.environment);
  step.state.overrides = std::move(taken.overrides);
  step.state.overrides_ignored = taken.ignored;
}

std::optional<std::string> debug_overrides_word(const PaidStepState& state) {
  if (state.overrides) return "active";
  if (state.overrides_ignored) return "ignored";
  return std::nullopt;
}

// The state a worker starts with; the overrides are the runtime's and stay.
void initial_values(PaidStepState& state, bool on) {
  state.on = on;
  state.failure_code.reset();
  state.document.reset();
  state.submissions.clear();
  // Wanted 1 against fetched 0 makes the first run with an open window fetch at once, before any
  // event has been delivered.
  state.wanted_generation = 1;
  state.fetched_generation = 0;
  state.fetch_retry_at = 0;
  state.fetch_failures = 0;
}

// A document without a recorded paid touch has no expiry yet, so the window counts as open. An
// expiry that cannot be parsed becomes 0 and closes it, and an expiry equal to the current time is
// closed too.
bool window_open(const PaidEvidenceDocument& document, bool paid_touch, std::uint64_t wall_ms) {
  if (!paid_touch) return false;
  if (!document.paid_touch) return true;
  const std::int64_t expires = schedule_time_ms(document.paid_touch->conversion_window_expires_at).value_or(0);
  return expires > signed_ms(wall_ms);
}

void run_fetch(WorkerContext& c, PaidStep& step, const PaidIdentityBinding& binding, std::uint64_t wanted) {
  PaidStepState& st = step.state;
  // Used as it stands when the request body cannot be built, so that case takes the same backoff
  // path as a failed request.
  RequestFailure failure{.code = "client_error", .status = 0, .retryable = true};
  Checked<std::string> body = pending_conversions_request_json(binding.installation_id);
  if (body) {
    // This shared_ptr keeps the key alive while the sender works with the raw pointer taken from
    // it.
    const std::shared_ptr<const InstallationKey> key = c.host.identity ? c.host.identity->installation_key() : nullptr;
    ApiRequest api = json_request_new(std::string(kPaidPendingConversionsPath), *body, {200}, SigningMode::v1);
    SignedRequestResult result = build_signed_request(worker_request_sender(c, key.get()), api);
    // The key cannot sign, so the identity is reloaded and the fetch ends. No failure is counted
    // and the generation stays open, so the fetch remains wanted.
    if (std::holds_alternative<KeyUnavailable>(result)) {
      (void)worker_reload_identity(c, RootResetReason::key_lost, std::nullopt);
      return;
    }
    if (const auto* response = std::get_if<HttpResponse>(&result)) {
      Checked<std::vector<PendingConversion>> conversions = pending_conversions_read(
          std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
      if (conversions) {
        // The gate is tested again after the request, because the conditions may have changed
        // while it ran. If it no longer passes, the answer is dropped before anything reaches the
        // store.
        if (!paid_gate_passes(c, st)) {
          worker_recompute_status(c);
          return;
        }
        const DocumentStore& store = *store_of(c, step);
        const ClockReading now = c.host.clock->now();
        PaidUpdate<std::size_t> added =
            paid_record_pending_conversions(store, binding, *conversions, signed_ms(now.wall_ms), *c.host.crypto);
        // The document is read back from the store after the write, so the copy in memory matches
        // what was saved. A failed write skips the read and passes its failure on, so one check
        // covers both.
        PaidUpdate<std::optional<PaidEvidenceDocument>> reloaded =
            added ? paid_load_bound_document(store, binding) : PaidUpdate<std::optional<PaidEvidenceDocument>>(added.failure());
        if (!reloaded) {
          record_failure(c, step, reloaded.failure());
          return;
        }
        st.document = std::move(*reloaded);
        // Marks the generation this fetch was started for, not the current one. Had
        // wanted_generation been raised meanwhile, the two would still differ and another fetch
        // would follow.
        st.fetched_generation = wanted;
        st.fetch_failures = 0;
        st.fetch_retry_at = 0;
        return;
      }
      // An expected status with an unreadable body counts as a failure and is retried like one.
      failure = invalid_response_failure(response->status);
    } else {
      failure = std::get<RequestFailure>(std::move(result));
    }
  }
  // The server has switched the feature off, which is taken as an answer: no backoff, and no new
  // fetch until wanted_generation rises. Any other failure is retried after a wait, whatever its
  // retryable flag says.
  if (failure.status == 403 && failure.code == "paid_attribution_disabled") {
    st.fetched_generation = wanted;
    st.fetch_failures = 0;
    st.fetch_retry_at = 0;
    return;
  }
  // Stops at the maximum, since wrapping to 0 would make a long series of failures look like none.
  // The retry time is on the monotonic clock, so changes of the wall clock do not move it.
  if (st.fetch_failures < std::numeric_limits<std::uint32_t>::max()) ++st.fetch_failures;
  st.fetch_retry_at = saturating_add(host_monotonic_millis(c), paid_fetch_backoff_ms(st.fetch_failures));
}

bool has_pending(const PaidStepState& st, const std::string& key) {
  return std::any_of(st.submissions.begin(), st.submissions.end(),
                     [&](const PendingSubmission& p) { return p.attempt_key == key; });
}

// Among the due subjects, the first with a stored submission, else the first.
const Subject* pick_due_subject(const PaidStepState& st, std::int64_t wall_ms) {
  const Subject* first = nullptr;
  for (const Subject& subject : st.document->subjects) {
    if (!schedule_subject_due(subject, wall_ms)) continue;
    if (has_pending(st, subject.attempt_key)) return &subject;
    if (!first) first = &subject;
  }
  return first;
}

void run_round(WorkerContext& c, PaidStep& step, const PaidIdentityBinding& binding, const Subject& chosen) {
  PaidStepState& st = step.state;
  // A copy, because chosen refers into st.document, which is replaced below when the key binding
  // changes. The subject's ID, key and purpose are still needed after that.
  const Subject subject = chosen;
  const std::optional<Bytes> stored_binding = paid_attestation_key_binding_bytes(*st.document);
  PaidRoundResult result;
  {
    WorkerPaidEnvironment env(c, st, *platform_of(c, step), st.overrides ? &*st.overrides : nullptr);
    result = submit_paid_evidence(env, binding.installation_id, subject.subject_id, subject.attempt_key,
                                  subject.purpose, stored_binding, st.submissions);
  }
  if (result.tpm_failure && c.installation && step.parts.post_health)
    step.parts.post_health(c, display_tpm_stage(*result.tpm_failure));

  // Removes the old entry and puts back only what the round returned, so there is at most one
  // submission per attempt key. This comes before the early returns below, so a cancelled round
  // keeps its body for the next run.
  std::erase_if(st.submissions, [&](const PendingSubmission& p) { return p.attempt_key == subject.attempt_key; });
  if (result.pending) st.submissions.push_back(std::move(*result.pending));

  const DocumentStore& store = *store_of(c, step);
  // Saved before the kind of result is looked at, so a cancelled round or one with an unusable key
  // also records a key it created or dropped. For clear, bytes stays empty, which removes the
  // stored binding.
  if (result.binding.kind != KeyBindingChange::Kind::keep) {
    std::optional<Bytes> bytes;
    if (result.binding.kind == KeyBindingChange::Kind::replace) bytes = result.binding.bytes;
    PaidUpdate<void> stored = paid_store_key_binding(store, binding, bytes);
    PaidUpdate<std::optional<PaidEvidenceDocument>> reloaded =
        stored ? paid_load_bound_document(store, binding) : PaidUpdate<std::optional<PaidEvidenceDocument>>(stored.failure());
    if (!reloaded) {
      record_failure(c, step, reloaded.failure());
      return;
    }
    st.document = std::move(*reloaded);
  }

  switch (result.kind) {
    // No outcome is applied, so the subject keeps its attempt key and its schedule and can be
    // picked again by the next run.
    case PaidRoundKind::cancelled: return;
    case PaidRoundKind::identity_unusable:
      (void)worker_reload_identity(c, RootResetReason::key_lost, std::nullopt);
      return;
    default: break;
  }
  // Made before the outcome is applied because paid_apply_round_outcome takes it as an argument,
  // next to the old key the outcome belongs to.
  const std::string new_key = paid_new_attempt_key(*c.host.crypto, subject.purpose);
  const ClockReading now = c.host.clock->now();
  PaidUpdate<std::optional<PaidEvidenceDocument>> applied = paid_apply_round_outcome(
      store, binding, subject.subject_id, subject.attempt_key, result.outcome, signed_ms(now.wall_ms), new_key);
  if (!applied) {
    record_failure(c, step, applied.failure());
    return;
  }
  st.document = std::move(*applied);
}

// The timer when nothing is due: the earliest `not_before` of the active
// subjects (at least 1 ms ahead), or the fetch retry when that is earlier and a
// fetch is pending.
void arm_for_next_due(WorkerContext& c, PaidStep& step, bool fetch_pending, const ClockReading& now) {
  PaidStepState& st = step.state;
  std::optional<std::int64_t> earliest;
  for (const Subject& subject : st.document->subjects) {
    // An active subject without a not_before gives no time to wait for, so it does not affect the
    // timer.
    if (subject.phase != SubjectPhase::active || !subject.not_before) continue;
    const std::int64_t at = schedule_time_ms(*subject.not_before).value_or(0);
    if (!earliest || at < *earliest) earliest = at;
  }
  if (!earliest) {
    if (fetch_pending) c.paid_evidence_timer = st.fetch_retry_at;
    else c.paid_evidence_timer.reset();
    return;
  }
  const std::int64_t wall = signed_ms(now.wall_ms);
  // Compared before subtracting, because a negative difference cast to unsigned would become an
  // enormous wait. A time already past gives 0, which the next line raises to 1 ms.
  const std::uint64_t wait = *earliest > wall ? static_cast<std::uint64_t>(*earliest - wall) : 0;
  const std::uint64_t due = saturating_add(now.monotonic_ms, wait == 0 ? 1 : wait);
  c.paid_evidence_timer = fetch_pending ? std::min(due, st.fetch_retry_at) : due;
}

}  // namespace

std::uint64_t paid_fetch_backoff_ms(std::uint32_t failures) {
  // The waits are 30,000, 60,000, 120,000 and 240,000 ms for one to four failures; the fifth would
  // give 480,000 and is capped at 300,000. The clamp treats 0 as 1, so the shift cannot go below
  // zero, and keeps it at 4 or less for large counts.
  const std::uint32_t n = std::clamp<std::uint32_t>(failures, 1, 5);
  return std::min(kFirstFetchRetryMs << (n - 1), kLongestFetchRetryMs);
}

void run_paid_evidence(WorkerContext& c, PaidStep& step) {
  take_overrides(step);
  PaidStepState& st = step.state;
  // Cleared first, so an early return leaves no old timer behind. Whatever follows has to set it
  // again if another run is wanted.
  c.paid_evidence_timer.reset();
  if (!paid_gate_passes(c, st) || !platform_of(c, step)) {
    worker_recompute_status(c);
    return;
  }
  const std::optional<PaidIdentityBinding> binding = identity_binding(c);
  // Without an installation there is nothing to bind the document to. The run ends with the timer
  // off and the published status unchanged.
  if (!binding) return;
  const DocumentStore* store = store_of(c, step);
  const bool paid_touch = touch_is_paid(c);
  if (!store) {
    record_failure(c, step, PaidUpdateFailure{PaidUpdateFailureKind::store, std::nullopt});
    paid_publish_state(c, step);
    return;
  }

  bool network = false;
  {
    const ClockReading first = c.host.clock->now();
    // Done on each run, before any network work. It may yield no document, in which case the run
    // only publishes its state.
    PaidUpdate<std::optional<PaidEvidenceDocument>> prepared =
        paid_prepare_document(*store, *binding, paid_touch, signed_ms(first.wall_ms), *c.host.crypto);
    if (!prepared) {
      record_failure(c, step, prepared.failure());
      paid_publish_state(c, step);
      return;
    }
    st.document = std::move(*prepared);
  }
  if (st.document) {
    const ClockReading now = c.host.clock->now();
    // Drops bodies whose subject is gone, is no longer active or has moved to another attempt key.
    // Otherwise they would stay in memory with no subject left to send them for.
    std::erase_if(st.submissions, [&](const PendingSubmission& p) {
      return std::none_of(st.document->subjects.begin(), st.document->subjects.end(), [&](const Subject& s) {
        return s.phase == SubjectPhase::active && s.attempt_key == p.attempt_key;
      });
    });
    const std::uint64_t wanted = st.wanted_generation;
    const bool fetch_wanted = wanted != st.fetched_generation && window_open(*st.document, paid_touch, now.wall_ms);
    // A fetch goes before due subjects, but one still waiting for its retry time does not block
    // them: the run then submits evidence, or arms the timer with the retry time taken into
    // account.
    if (fetch_wanted && st.fetch_retry_at <= now.monotonic_ms) {
      run_fetch(c, step, *binding, wanted);
      network = true;
    } else if (const Subject* subject = pick_due_subject(st, signed_ms(now.wall_ms))) {
      run_round(c, step, *binding, *subject);
      network = true;
    } else {
      arm_for_next_due(c, step, fetch_wanted, now);
    }
  }
  // After network work the worker is called again at once, so several due subjects are handled one
  // per run. on and failure_code are tested after the work because a store failure in it must
  // leave the timer off.
  if (network && st.on && !st.failure_code) c.paid_evidence_timer = host_monotonic_millis(c);
  paid_publish_state(c, step);
}

void paid_schedule_now(WorkerContext& c, PaidStep& step) {
  if (step.state.on && !step.state.failure_code) c.paid_evidence_timer = host_monotonic_millis(c);
}

// When on, the status holds the subjects and the failure code, and active is false once a failure
// is recorded. When off, a status exists only if there is something to say about the overrides;
// otherwise the published value is cleared. It is built before the lock is taken, so the lock
// covers only the move.
void paid_publish_state(WorkerContext& c, PaidStep& step) {
  take_overrides(step);
  const PaidStepState& st = step.state;
  std::optional<PaidEvidenceStatus> status;
  if (st.on) {
    status.emplace();
    status->active = !st.failure_code;
    status->debug_overrides = debug_overrides_word(st);
    if (st.document)
      for (const Subject& subject : st.document->subjects) status->subjects.push_back(paid_subject_view(subject));
    status->last_failure_code = st.failure_code;
  } else if (std::optional<std::string> word = debug_overrides_word(st)) {
    status.emplace();
    status->debug_overrides = std::move(word);
  }
  std::lock_guard lock(c.shared->state_lock);
  c.shared->state.paid_evidence = std::move(status);
}

// Forgets the document and the unsent submissions and returns the fetch counters to their start,
// so the next run loads and fetches again. on, failure_code and the overrides stay as they are,
// and nothing is published here.
void paid_state_reset(WorkerContext& c, PaidStep& step) {
  c.paid_evidence_timer.reset();
  PaidStepState& st = step.state;
  st.submissions.clear();
  st.document.reset();
  st.wanted_generation = 1;
  st.fetched_generation = 0;
  st.fetch_retry_at = 0;
  st.fetch_failures = 0;
}

void paid_turn(WorkerContext& c, PaidStep& step, bool on) {
  take_overrides(step);
  // The step turns on only if there is a platform to read signals from. Starting from the initial
  // values also clears an earlier failure code, which nothing else here does. The timer is not
  // armed; that is left to paid_schedule_now.
  initial_values(step.state, on && platform_of(c, step) != nullptr);
  if (!step.state.on) c.paid_evidence_timer.reset();
  paid_publish_state(c, step);
}

void paid_new_payable_events(WorkerContext& c, PaidStep& step, const std::vector<std::string>& delivered_names) {
  PaidStepState& st = step.state;
  if (!st.on || st.failure_code || !st.document || !touch_is_paid(c)) return;
  // Without a recorded paid touch the payable names are not known, so any delivery counts.
  // Otherwise at least one delivered name must be in the list.
  bool payable = !st.document->paid_touch;
  if (!payable) {
    const std::vector<std::string>& names = st.document->paid_touch->payable_event_names;
    payable = std::any_of(delivered_names.begin(), delivered_names.end(), [&](const std::string& name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    });
  }
  if (!payable) return;
  // Deliveries before the next fetch merge into one: going from 1 to 3 while fetched is 1 leads to
  // a single fetch, which then marks 3. fetch_retry_at is not touched, so a running backoff still
  // holds although the timer fires now.
  ++st.wanted_generation;
  c.paid_evidence_timer = host_monotonic_millis(c);
}

// Each callback holds the shared_ptr, so the step lives as long as the seams do, even if the
// caller drops the returned pointer. They all work on the same state, so what one changes the next
// one sees.
std::shared_ptr<PaidStep> install_paid_steps(WorkerSeams& seams, PaidStepParts parts) {
  auto step = std::make_shared<PaidStep>();
  step->parts = std::move(parts);
  // Read from step->parts because parts has been moved from. The worker is told about a platform
  // if one was passed in or if the host will offer one later through its context.
  seams.host_platform = step->parts.platform != nullptr || step->parts.host_offers_platform;
  seams.paid_evidence = [step](WorkerContext& c) { run_paid_evidence(c, *step); };
  seams.paid_reset = [step](WorkerContext& c, bool active) { paid_turn(c, *step, active); };
  seams.paid_active = [step](const WorkerContext&) { return step->state.on; };
  seams.paid_state_reset = [step](WorkerContext& c) { paid_state_reset(c, *step); };
  seams.paid_schedule_now = [step](WorkerContext& c) { paid_schedule_now(c, *step); };
  seams.paid_publish = [step](WorkerContext& c) { paid_publish_state(c, *step); };
  seams.paid_events_delivered = [step](WorkerContext& c, const std::vector<std::string>& names) {
    paid_new_payable_events(c, *step, names);
  };
  return step;
}

}  // namespace mivo
