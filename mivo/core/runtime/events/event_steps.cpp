/*
 * Moves events from the in-memory inbox into a persistent queue and from there to the server, with
 * one EventRuntime shared by the worker's seams. Opening the queue settles the last used sequence
 * number, tries to record the activation event, then makes the inbox and arms the delivery timer.
 * Draining reserves a number with the identity before it stores an event, and delivery uploads
 * batches and sets its own next run. Damage found on any of these paths leads to quarantine and a
 * fresh queue, while other queue failures wait on back-off timers. Queue work runs without the
 * state lock, which is taken briefly for the inbox and the published state.
 */
#include "mivo/core/runtime/events/event_steps.h"

#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/core/events/upload/batch_upload.h"
#include "mivo/core/events/upload/queue_files_recovery.h"
#include "mivo/core/runtime/views.h"
#include "mivo/core/time/timestamp.h"

namespace mivo {
namespace {

constexpr std::size_t kEventsPerPass = 64;
constexpr std::string_view kQueueCorrupt = "event_queue_corrupt";

// State that outlives a single step. It is not guarded by the state lock, so it must stay on the
// worker thread; other threads see it through the view that publish builds.
struct EventRuntime {
  EventStepParts parts;
  std::optional<EventQueue> queue;
  // An event already taken from the inbox but not yet stored. take_event returns it before it
  // looks at the inbox, which keeps the order of events.
  std::optional<PendingEvent> held;
  // Shared by opening and delivery: it sets the length of their back-off, and any value above zero
  // is published as degraded.
  std::uint32_t failures = 0;
  std::uint32_t persist_failures = 0;
  // The queue's highest sequence number as tracked here; the next event needs this plus one
  // covered by the identity's reservation.
  std::uint64_t last_sequence = 0;
  // The activation event found no room or no reserved number; run_delivery tries it again after a
  // delivered batch.
  bool activation_pending = false;
  // The open queue holds the identity's activation event.
  bool activation_recorded = false;
  // Set while corrupt_recovery reopens the queue. The two functions call each other, and this flag
  // stops a second round of damage from recursing.
  bool recovering = false;
  bool fatal_stored = false;  // the runtime's fatal error is this side's newer_schema
  std::optional<std::string> status_code;
  // A health code still to be reported, kept until an inbox exists to take the event.
  std::optional<std::string> pending_health;
  std::optional<std::string> storage_incident;
  std::optional<std::string> last_delivery_code;
  std::optional<QueueStats> stats;
};

enum class Enqueued : std::uint8_t { go_on, stored, stop };

std::uint64_t wall_ms(const WorkerContext& c) { return c.host.clock->now().wall_ms; }
std::uint64_t mono_ms(const WorkerContext& c) { return c.host.clock->now().monotonic_ms; }

// Stays at the maximum instead of wrapping to zero, which would restart the back-off and hide the
// failure from publish.
std::uint32_t plus_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// Adds without overflow: ten below the maximum plus a delay of 250 gives the maximum, not a small
// time that would already be due.
std::uint64_t after(std::uint64_t now, std::uint64_t delay) {
  return now > std::numeric_limits<std::uint64_t>::max() - delay ? std::numeric_limits<std::uint64_t>::max()
                                                                  : now + delay;
}

bool bootstrapped(const WorkerContext& c) { return c.installation && c.installation->installation; }

// Stays all false until the installation is activated, its config is usable and the sdk module is
// on. System events may go when either other class may: with sdk and activity on, system and
// activity are allowed and custom events are not.
AllowedClasses allowed_classes(const WorkerContext& c) {
  AllowedClasses allowed{false, false, false};
  if (!c.installation || !c.installation->activated_at) return allowed;
  const ClockReading now = c.host.clock->now();
  if (!worker_config_usable(c, now)) return allowed;
  const EffectiveModules modules = worker_module_set(c, now);
  if (!modules.enabled(SdkModule::sdk)) return allowed;
  const bool custom = modules.enabled(SdkModule::event_ingestion);
  const bool activity = modules.enabled(SdkModule::activity);
  allowed[static_cast<std::size_t>(DeliveryClass::system)] = custom || activity;
  allowed[static_cast<std::size_t>(DeliveryClass::custom_event)] = custom;
  allowed[static_cast<std::size_t>(DeliveryClass::activity)] = activity;
  return allowed;
}

bool any_allowed(const AllowedClasses& allowed) { return allowed[0] || allowed[1] || allowed[2]; }

// Counts first and then computes the wait, so the first failure already waits: 250 ms, then 500,
// then 1000.
void count_failure(EventRuntime& rt, WorkerContext& c, std::optional<std::uint64_t>& timer) {
  rt.failures = plus_one(rt.failures);
  timer = after(mono_ms(c), events_backoff_ms(rt.failures));
}

// Leaves a timer that is already set alone, so newly stored events do not cut a delivery back-off
// short.
void arm_delivery(WorkerContext& c) {
  if (!c.event_delivery_timer) c.event_delivery_timer = mono_ms(c);
}

EventHealth health_of(const WorkerContext& c, std::optional<std::string> incident,
                      std::optional<std::string> tpm_failure = std::nullopt) {
  EventHealth health;
  if (c.installation) {
    health.credential_protection = c.installation->credential_protection;
    health.lower_confidence = c.installation->lower_confidence;
  }
  health.storage_incident = std::move(incident);
  health.tpm_failure = std::move(tpm_failure);
  return health;
}

// The envelope context as the worker knows it; called under the state lock.
void refresh_versions(const WorkerContext& c, RuntimeState& s) {
  EventVersionContext& v = s.event_versions;
  v.app_version = c.settings.app_version;
  v.sdk_version = std::string(kSdkVersion);
  v.customer_user_id = s.customer_user_id;
  // Cleared first so that an old version does not survive a reload; zero or negative versions stay
  // absent, which also keeps the cast to unsigned valid.
  v.policy_version.reset();
  if (bootstrapped(c) && c.installation->installation->policy_version > 0)
    v.policy_version = static_cast<std::uint64_t>(c.installation->installation->policy_version);
  v.config_version.reset();
  if (s.config_version && *s.config_version > 0) v.config_version = static_cast<std::uint64_t>(*s.config_version);
}

// Pushes an sdk.health event with `code` when an inbox exists.
void post_health(WorkerContext& c, std::string code) { events_post_health(c, std::move(code), std::nullopt); }

// Reserves the identity's event sequence up to `needed`; the view follows.
bool reserve_sequence(WorkerContext& c, std::uint64_t needed) {
  if (!c.installation) return false;
  // The identity may reserve beyond what is asked, so many events can pass here without another
  // write to its storage.
  if (c.installation->sequence_reserved >= needed) return true;
  if (!c.host.identity->reserve_event_sequence(*c.installation, needed)) return false;
  // Taken after the identity call, so that other threads do not wait on its storage.
  std::lock_guard lock(c.shared->state_lock);
  c.shared->state.identity.sequence_reserved = c.installation->sequence_reserved;
  return true;
}

// Drops the queue after a failure other than damage: closed, the open timer set.
void close_after_failure(EventRuntime& rt, WorkerContext& c) {
  // The held event and the inbox are left as they are, and draining resumes with them once the
  // queue is open again.
  rt.queue.reset();
  rt.stats.reset();
  c.event_delivery_timer.reset();
  count_failure(rt, c, c.event_reopen_timer);
}

// Accepts 36 characters of lowercase hex with hyphens at 8, 13, 18 and 23. Position 14 is the
// version digit, so an ID whose third group starts with 4 passes and one starting with 7 does not.
bool lower_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char ch = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
      return false;
    }
  }
  return id[14] >= '1' && id[14] <= '5';
}

void open_queue(EventRuntime& rt, WorkerContext& c);

// Sets the damaged files aside and opens a fresh queue in the same call. The queue may be open or
// closed afterwards, so callers must test it again.
void corrupt_recovery(EventRuntime& rt, WorkerContext& c) {
  c.event_delivery_timer.reset();
  // The queue is let go before its files are renamed under it.
  rt.queue.reset();
  rt.stats.reset();
  // Damage found again while recovering: wait for the open timer instead.
  if (rt.recovering || !quarantine_corrupt_queue(rt.parts.queue_path, wall_ms(c), rt.parts.file_calls)) {
    count_failure(rt, c, c.event_reopen_timer);
    return;
  }
  rt.pending_health = std::string(kQueueCorrupt);
  rt.storage_incident = std::string(kQueueCorrupt);
  rt.recovering = true;
  open_queue(rt, c);
  rt.recovering = false;
  // Still set when the reopen did not hand the code to an inbox. If an inbox survives from an
  // earlier open, the report goes out now; otherwise it waits for the next open.
  if (rt.pending_health && c.installation) {
    bool inbox = false;
    {
      // The lock ends with this block because post_health takes it again.
      std::lock_guard lock(c.shared->state_lock);
      inbox = c.shared->state.inbox.has_value();
    }
    if (inbox) post_health(c, *std::exchange(rt.pending_health, std::nullopt));
  }
}

// Records the activation event; false when the queue failed.
bool ensure_activation(EventRuntime& rt, WorkerContext& c) {
  // True also covers having nothing to record and having to wait. False means that the failure was
  // already handled here, perhaps by opening a new queue, so the caller must not carry on with its
  // own work.
  if (!c.installation || !rt.queue) return true;
  const InstallationState& state = *c.installation;
  if (!state.activation_event_id || !lower_uuid(*state.activation_event_id) || !state.activated_at) return true;
  const Checked<UtcInstant> at = check_canonical_timestamp(*state.activated_at);
  if (!at) return true;
  if (!reserve_sequence(c, rt.last_sequence + 1)) {
    rt.activation_pending = true;
    return true;
  }
  EventVersionContext versions;
  {
    // The versions are copied under the lock so that the queue write below can run without it.
    std::lock_guard lock(c.shared->state_lock);
    refresh_versions(c, c.shared->state);
    versions = c.shared->state.event_versions;
  }
  QueueResult<ActivationResult> recorded =
      record_activation_event(*rt.queue, *c.installation->activation_event_id, *at, versions, wall_ms(c));
  if (!recorded) {
    if (recorded.failure().kind == QueueErrorKind::corrupt) corrupt_recovery(rt, c);
    else close_after_failure(rt, c);
    return false;
  }
  switch (recorded->kind) {
    case ActivationResultKind::stored:
      rt.last_sequence = recorded->sequence;
      rt.activation_pending = false;
      rt.activation_recorded = true;
      break;
    // The event already has its number from an earlier run, so last_sequence does not move.
    case ActivationResultKind::already_recorded:
      rt.activation_pending = false;
      rt.activation_recorded = true;
      break;
    case ActivationResultKind::not_stored: rt.activation_pending = true; break;
  }
  return true;
}

// Does nothing when a queue is open or no installation is loaded. Every failure except a newer
// schema ends with the reopen timer set or in recovery, which sets it if needed.
void open_queue(EventRuntime& rt, WorkerContext& c) {
  c.event_reopen_timer.reset();
  if (rt.queue || !bootstrapped(c)) return;
  const QueueBinding binding{.installation_id = c.installation->installation->installation_id,
                             .bootstrap_generation = c.installation->bootstrap_generation,
                             .key_thumbprint = c.installation->key_thumbprint};
  // An interrupted quarantine can leave a "-wal" log without its queue file. It has to move before
  // the open creates a new file at that path, or old events could mix with the fresh queue.
  if (!set_aside_orphaned_companions(rt.parts.queue_path, wall_ms(c), rt.parts.file_calls)) {
    count_failure(rt, c, c.event_reopen_timer);
    return;
  }
  QueueResult<EventQueue> opened = open_event_queue(rt.parts.queue_path, binding, rt.parts.limits, wall_ms(c));
  // One quarantine and one more open per call; if the second open fails as well, the check below
  // backs off.
  if (!opened && opened.failure().kind == QueueErrorKind::corrupt) {
    if (rt.recovering || !quarantine_corrupt_queue(rt.parts.queue_path, wall_ms(c), rt.parts.file_calls)) {
      count_failure(rt, c, c.event_reopen_timer);
      return;
    }
    rt.pending_health = std::string(kQueueCorrupt);
    rt.storage_incident = std::string(kQueueCorrupt);
    opened = open_event_queue(rt.parts.queue_path, binding, rt.parts.limits, wall_ms(c));
  }
  if (!opened) {
    if (opened.failure().kind == QueueErrorKind::newer_schema) {
      // A newer library wrote the queue: nothing here can use it, so no timer.
      rt.status_code = "queue_newer_schema";
      {
        std::lock_guard lock(c.shared->state_lock);
        c.shared->state.fatal_error = SdkError::of(SdkErrorKind::newer_schema);
        ++c.shared->state.change_counter;
      }
      // Remembers who stored the error, so that a later successful open clears this one and leaves
      // an error from elsewhere in place.
      rt.fatal_stored = true;
      c.pending_change_bits |= kChangeStartupState;
      return;
    }
    count_failure(rt, c, c.event_reopen_timer);
    return;
  }
  rt.queue.emplace(std::move(*opened));
  // Unknown again for this file; ensure_activation finds out from the queue itself.
  rt.activation_recorded = false;

  QueueResult<QueueState> state = read_queue_state(*rt.queue);
  std::uint64_t last = state ? static_cast<std::uint64_t>(state->last_sequence) : 0;
  // With 2,000 reserved, a fresh file reports 0, is raised to 2,000, and its first event takes
  // 2,001.
  if (state && last == 0 && c.installation->sequence_reserved > 0) {
    // A fresh file after a quarantine: never hand out a number already used.
    QueueResult<std::uint64_t> floor = raise_sequence_floor(*rt.queue, c.installation->sequence_reserved);
    // Folded into state so that the single check below handles both failures.
    if (!floor) state = floor.failure();
    else last = *floor;
  }
  if (!state) {
    if (state.failure().kind == QueueErrorKind::corrupt) corrupt_recovery(rt, c);
    else close_after_failure(rt, c);
    return;
  }
  rt.last_sequence = last;
  // Runs before the inbox exists, so that the activation event, when it can be stored, gets a
  // lower number than the health event.
  if (!ensure_activation(rt, c)) return;

  // Cleared after the queue has been read and the activation step has passed, not on the bare
  // open, so a file that opens but cannot be used keeps backing off.
  rt.failures = 0;
  const bool activity = worker_module_set(c, c.host.clock->now()).enabled(SdkModule::activity);
  std::optional<std::string> health_code;
  {
    std::lock_guard lock(c.shared->state_lock);
    RuntimeState& s = c.shared->state;
    refresh_versions(c, s);
    // An inbox that outlived a queue failure is kept with its events. It just gets the waiting
    // health code, which is posted after the lock is released.
    if (s.inbox) {
      if (rt.pending_health) health_code = std::exchange(rt.pending_health, std::nullopt);
    } else {
      Checked<EventIntake> made = event_intake_new(c.installation->installation->installation_id, rt.last_sequence);
      if (made) {
        s.inbox.emplace(std::move(*made));
        const EventContext context{.clock = *c.host.clock, .crypto = *c.host.crypto, .versions = s.event_versions};
        (void)events_apply_activity(&*s.inbox, context, s.foreground,
                                    health_of(c, std::exchange(rt.pending_health, std::nullopt)), activity);
        if (rt.fatal_stored) s.fatal_error.reset();
        rt.fatal_stored = false;
        ++s.change_counter;
      }
    }
  }
  if (health_code) post_health(c, std::move(*health_code));
  arm_delivery(c);
}

// Clears first, so that a failed read publishes no counts instead of old ones.
void read_stats(EventRuntime& rt) {
  rt.stats.reset();
  if (!rt.queue) return;
  if (QueueResult<QueueStats> stats = queue_read_stats(*rt.queue)) rt.stats = *stats;
}

// Keeps the event and ends the pass, so that later events cannot overtake it. Repeated failures
// wait 250 ms, then 500, because the count is reset only when nothing is held.
Enqueued hold(EventRuntime& rt, WorkerContext& c, PendingEvent event) {
  rt.held = std::move(event);
  rt.persist_failures = plus_one(rt.persist_failures);
  c.event_persist_timer = after(mono_ms(c), events_backoff_ms(rt.persist_failures));
  return Enqueued::stop;
}

Enqueued enqueue(EventRuntime& rt, WorkerContext& c, PendingEvent event) {
  // The number must be covered before the event is stored; otherwise a queue rebuilt from the
  // reservation could use it twice.
  if (!reserve_sequence(c, rt.last_sequence + 1) || !rt.queue) return hold(rt, c, std::move(event));
  QueueResult<EnqueueOutcome> outcome = enqueue_event(*rt.queue, event, wall_ms(c));
  if (!outcome) {
    switch (outcome.failure().kind) {
      case QueueErrorKind::corrupt:
        // Held before recovery, so the event outlives the damaged file and a later drain can put
        // it into the fresh queue.
        rt.held = std::move(event);
        corrupt_recovery(rt, c);
        return Enqueued::stop;
      // This event is dropped and the pass goes on. Marking the inbox makes it refuse new events,
      // and publish then reports failed.
      case QueueErrorKind::sequence_exhausted: {
        std::lock_guard lock(c.shared->state_lock);
        if (c.shared->state.inbox) c.shared->state.inbox->exhaust_sequence();
        rt.status_code = "event_sequence_exhausted";
        return Enqueued::go_on;
      }
      default: return hold(rt, c, std::move(event));
    }
  }
  switch (*outcome) {
    // Mirrors the number the queue has just given out, since the outcome does not carry it.
    case EnqueueOutcome::stored: ++rt.last_sequence; return Enqueued::stored;
    // One event that clashes with a stored one, or that can never fit a batch,
    // costs only itself: the queue and every other event stay.
    case EnqueueOutcome::duplicate:
    case EnqueueOutcome::conflict:
    case EnqueueOutcome::unstorable: return Enqueued::go_on;
    // The queue is full, so the event is worth keeping until a delivery makes room.
    case EnqueueOutcome::over_events:
    case EnqueueOutcome::over_bytes:
    case EnqueueOutcome::over_events_and_bytes: break;
  }
  return hold(rt, c, std::move(event));
}

std::optional<PendingEvent> take_event(EventRuntime& rt, WorkerContext& c) {
  if (rt.held) return std::exchange(rt.held, std::nullopt);
  // Reached when no event is held, so the last held one was stored or dropped and its back-off
  // starts afresh.
  rt.persist_failures = 0;
  std::lock_guard lock(c.shared->state_lock);
  if (!c.shared->state.inbox) return std::nullopt;
  return c.shared->state.inbox->take_front();
}

// An ordinary pass respects the persist timer and the limit of 64; an unlimited one ignores both
// and runs until the inbox is empty or an event has to be held.
void drain(EventRuntime& rt, WorkerContext& c, bool unlimited) {
  if (!rt.queue) return;
  if (!unlimited) {
    if (c.event_persist_timer && *c.event_persist_timer > mono_ms(c)) return;
    c.event_persist_timer.reset();
  }
  bool stored = false;
  // Counts events taken, not stored, so dropped duplicates also use up the pass.
  for (std::size_t taken = 0; unlimited || taken < kEventsPerPass; ++taken) {
    std::optional<PendingEvent> event = take_event(rt, c);
    if (!event) break;
    const Enqueued result = enqueue(rt, c, std::move(*event));
    if (result == Enqueued::stored) stored = true;
    if (result == Enqueued::stop) break;
  }
  if (!stored) return;
  if (any_allowed(allowed_classes(c))) {
    // An event later in the same pass may have hit damage and left the queue closed after an
    // earlier one was stored.
    if (rt.queue) arm_delivery(c);
  } else {
    worker_recompute_status(c);
  }
  read_stats(rt);
}

void run_delivery(EventRuntime& rt, WorkerContext& c) {
  // Off by default: each path below that wants another run sets it again.
  c.event_delivery_timer.reset();
  const AllowedClasses allowed = allowed_classes(c);
  if (!any_allowed(allowed)) {
    worker_recompute_status(c);
    return;
  }
  if (!bootstrapped(c) || !rt.queue) return;
  std::vector<std::string> names;
  // This local pointer keeps the key alive for the whole upload, as the context carries just the
  // raw pointer.
  const std::shared_ptr<const InstallationKey> key = c.host.identity->installation_key();
  const DeliveryContext context{
      .allowed = allowed,
      .clock = *c.host.clock,
      .crypto = *c.host.crypto,
      .key = key.get(),
      .transport = *c.host.transport,
      .server_origin = c.settings.server_origin,
      .installation_id = c.installation->installation->installation_id,
      .acknowledged_names =
          [&names](const std::vector<std::string>& acknowledged) {
            names.insert(names.end(), acknowledged.begin(), acknowledged.end());
          },
  };
  UploadResult result = upload_event_batch(*rt.queue, context);
  if (!result) {
    // A lost key needs an identity reload and damage needs a fresh queue. Anything else keeps the
    // queue open and retries on the delivery timer alone.
    const DeliveryError& error = result.failure();
    if (error.kind == DeliveryError::Kind::installation_key_missing) {
      (void)worker_reload_identity(c, RootResetReason::key_lost, std::nullopt);
    } else if (error.kind == DeliveryError::Kind::queue && error.queue.kind == QueueErrorKind::corrupt) {
      corrupt_recovery(rt, c);
    } else {
      rt.failures = plus_one(rt.failures);
      c.event_delivery_timer = after(mono_ms(c), events_backoff_ms(rt.failures));
    }
    return;
  }
  const auto& [outcome, wait] = *result;
  // The outcome updates what is reported, while the wait below decides the next run. A delivered
  // batch clears the last delivery code but not the failure count, which goes back to zero on idle
  // or retried.
  switch (outcome.kind) {
    case UploadOutcomeKind::idle: rt.failures = 0; break;
    case UploadOutcomeKind::retried:
      rt.failures = 0;
      rt.last_delivery_code = outcome.code;
      break;
    case UploadOutcomeKind::delivered: rt.last_delivery_code.reset(); break;
    case UploadOutcomeKind::blocked: rt.last_delivery_code = outcome.code; break;
    case UploadOutcomeKind::disabled:
    case UploadOutcomeKind::claim_lost: break;
  }
  switch (wait.kind) {
    case DeliveryWait::Kind::now: c.event_delivery_timer = mono_ms(c); break;
    case DeliveryWait::Kind::after: c.event_delivery_timer = after(mono_ms(c), wait.after_ms); break;
    // The timer stays off until a drain stores something or the queue is opened again.
    case DeliveryWait::Kind::idle: break;
  }
  const bool delivered = outcome.kind == UploadOutcomeKind::delivered;
  // The settled batch has made room, so a waiting activation event is tried before the stats are
  // read and is counted in them.
  if (delivered && rt.activation_pending) (void)ensure_activation(rt, c);
  read_stats(rt);
  // Only a batch the queue settled as delivered counts for the paid step: a
  // batch whose acknowledgement failed is sent again and would count twice.
  if (delivered && !names.empty() && c.seams.paid_events_delivered) c.seams.paid_events_delivered(c, names);
}

// For a change of identity: events in the inbox or held are discarded, while stored ones stay in
// the file unless deletion is asked for. Dropping the inbox first stops new events from arriving
// during the close.
void close_queue(EventRuntime& rt, WorkerContext& c, bool delete_files) {
  {
    std::lock_guard lock(c.shared->state_lock);
    c.shared->state.inbox.reset();
  }
  c.event_delivery_timer.reset();
  if (rt.queue) (void)checkpoint_event_queue(*rt.queue);
  rt.queue.reset();
  c.event_reopen_timer.reset();
  c.event_persist_timer.reset();
  rt.held.reset();
  rt.storage_incident.reset();
  rt.pending_health.reset();
  rt.last_delivery_code.reset();
  rt.stats.reset();
  // The next open reads the real value back from the file.
  rt.last_sequence = 0;
  rt.status_code.reset();
  rt.failures = 0;
  rt.persist_failures = 0;
  rt.activation_pending = false;
  rt.activation_recorded = false;
  // Comes after the queue is let go, so no open queue is using the files.
  if (delete_files) delete_queue_files(rt.parts.queue_path);
}

// Unlike close_queue, it first stores what is pending and leaves the inbox in place.
void shutdown_queue(EventRuntime& rt, WorkerContext& c) {
  if (!rt.queue) return;
  drain(rt, c, true);
  // Cleared after the drain, which may have armed it.
  c.event_delivery_timer.reset();
  // Tested again because the drain can lose the queue to damage.
  if (rt.queue) (void)checkpoint_event_queue(*rt.queue);
  rt.queue.reset();
}

// The caller holds the state lock. The first match wins: an exhausted sequence, then a fixed
// status code, then counted failures, so an open queue with one failed delivery is active yet
// degraded.
void publish(const EventRuntime& rt, RuntimeState& s) {
  EventRuntimeView view;
  view.active = rt.queue.has_value();
  if (s.inbox && s.inbox->sequence_exhausted()) {
    view.status = "failed";
    // The inbox can run out of numbers by itself before any enqueue has set a code, hence the
    // fallback.
    view.code = rt.status_code.value_or("event_sequence_exhausted");
  } else if (rt.status_code) {
    view.status = "failed";
    view.code = rt.status_code;
  } else if (rt.failures > 0) {
    view.status = "degraded";
    view.code = "local_provider_failure";
  } else {
    view.status = rt.queue ? "ready" : "stopped";
  }
  // The held event has left the inbox but is not stored yet, so one held and one in the inbox
  // count as 2.
  view.pending_persistence = (s.inbox ? s.inbox->pending_count() : 0) + (rt.held ? 1 : 0);
  if (rt.stats) {
    view.queued_events = static_cast<std::uint64_t>(rt.stats->event_count);
    view.blocked_events = static_cast<std::uint64_t>(rt.stats->blocked_events);
    view.last_sequence = static_cast<std::uint64_t>(rt.stats->last_sequence);
  }
  view.last_delivery_code = rt.last_delivery_code;
  view.storage_incident = rt.storage_incident;
  s.event_runtime = std::move(view);
}

}  // namespace

// Takes the state lock itself, so it must not be called with the lock held.
void events_post_health(WorkerContext& c, std::optional<std::string> storage_incident,
                        std::optional<std::string> tpm_failure) {
  std::lock_guard lock(c.shared->state_lock);
  RuntimeState& s = c.shared->state;
  if (!s.inbox) return;
  refresh_versions(c, s);
  const EventContext context{.clock = *c.host.clock, .crypto = *c.host.crypto, .versions = s.event_versions};
  (void)event_build_health(*s.inbox, context, health_of(c, std::move(storage_incident), std::move(tpm_failure)));
}

// Each seam holds the same runtime through a shared pointer, so it lives as long as any of them
// does.
void install_event_steps(WorkerSeams& seams, EventStepParts parts) {
  auto rt = std::make_shared<EventRuntime>();
  rt->parts = std::move(parts);
  seams.event_open_queue = [rt](WorkerContext& c) {
    // An explicit open forgets an earlier fixed failure such as a newer schema; the timed reopen
    // below leaves the code standing.
    rt->status_code.reset();
    open_queue(*rt, c);
    if (rt->queue) read_stats(*rt);
  };
  seams.event_queue_reopen = [rt](WorkerContext& c) {
    open_queue(*rt, c);
    if (rt->queue) read_stats(*rt);
  };
  seams.event_queue_open = [rt](const WorkerContext&) { return rt->queue.has_value(); };
  seams.event_record_activation = [rt](WorkerContext& c) {
    // Repeated calls do nothing once the event is recorded. A pending one is left to run_delivery,
    // which retries when there may be room.
    if (rt->queue && !rt->activation_recorded && !rt->activation_pending && ensure_activation(*rt, c) && rt->queue)
      read_stats(*rt);
  };
  seams.event_drain = [rt](WorkerContext& c, bool unlimited) { drain(*rt, c, unlimited); };
  seams.event_delivery = [rt](WorkerContext& c) { run_delivery(*rt, c); };
  seams.event_set_activity = [rt](WorkerContext& c, bool activity_on) {
    std::lock_guard lock(c.shared->state_lock);
    RuntimeState& s = c.shared->state;
    if (!s.inbox) return;
    refresh_versions(c, s);
    const EventContext context{.clock = *c.host.clock, .crypto = *c.host.crypto, .versions = s.event_versions};
    (void)events_set_activity_enabled(&*s.inbox, context, activity_on);
  };
  seams.event_close = [rt](WorkerContext& c) { close_queue(*rt, c, false); };
  seams.event_shutdown = [rt](WorkerContext& c) { shutdown_queue(*rt, c); };
  seams.event_publish = [rt](WorkerContext& c, RuntimeState& s) {
    // Runs under the caller's lock, so exported calls that build events next see the current
    // versions.
    refresh_versions(c, s);
    publish(*rt, s);
  };
}

}  // namespace mivo
