// The worker's side of the SDK configuration: what a fetch outcome does to the
// held configuration and the next fetch, the derived module set with its
// publication, and how a change of the applied modules reaches the referral
// commands, the event queue, the paid-evidence step and the ready flag.
#include <algorithm>
#include <cmath>
#include <limits>

#include "mivo/core/config/contract.h"
#include "mivo/core/runtime/worker.h"
#include "mivo/core/saturating.h"

namespace mivo {
namespace {

constexpr std::uint64_t kRegularFetchMs = 60'000;
// Highest failure count that still lengthens the delay. 1'000 ms doubled six times is 64'000,
// already above the 60'000 cap, so counting further would change nothing.
constexpr std::uint32_t kMostConfigAttempts = 7;

// Null both when there is no state and when the state holds no configuration. The pointer reaches
// into c.config.state and dies when that is replaced or reset, so look it up again after such a
// step.
const HeldConfig* held_config(const WorkerContext& c) {
  if (!c.config.state || !c.config.state->held) return nullptr;
  return &*c.config.state->held;
}

// Goes by the freshness stored with the configuration, not by the clock: one past its deadline
// still passes here, and worker_config_usable is what notices the expiry.
bool fresh_or_stale(const HeldConfig& held) {
  return held.freshness == ConfigFreshness::fresh || held.freshness == ConfigFreshness::stale;
}

void fail_waiting_referral_commands(WorkerContext& c, const SdkError& error) {
  if (c.seams.fail_held_referral_commands) c.seams.fail_held_referral_commands(c, error);
}

// Sets the ready flag (clearing the block reason when asked) as one publication.
void publish_ready(WorkerContext& c, bool ready, bool clear_block_reason) {
  {
    // The counter moves under the same lock as the flag, so a reader that sees the new count also
    // sees the new flag.
    std::lock_guard lock(c.shared->state_lock);
    c.shared->state.ready = ready;
    if (clear_block_reason) c.shared->state.startup_block_reason.reset();
    ++c.shared->state.change_counter;
  }
  c.pending_change_bits |= kChangeStartupState;
}

// With nothing usable the sdk switch reads no_configuration instead of off, which lets a reader
// tell an expired or absent configuration from one that turns the SDK off.
ModuleSwitches switches_of(const EffectiveModules& m, bool usable) {
  ModuleSwitches s;
  s.sdk = !usable ? SdkSwitch::no_configuration : m.enabled(SdkModule::sdk) ? SdkSwitch::on : SdkSwitch::off;
  s.referrals = m.enabled(SdkModule::referrals);
  s.event_ingestion = m.enabled(SdkModule::event_ingestion);
  s.activity = m.enabled(SdkModule::activity);
  s.campaign_share_assets = m.enabled(SdkModule::campaign_share_assets);
  s.paid_attribution = m.enabled(SdkModule::paid_attribution);
  return s;
}

bool event_queue_open(const WorkerContext& c) { return c.seams.event_queue_open && c.seams.event_queue_open(c); }

}  // namespace

std::uint64_t host_monotonic_millis(const WorkerContext& c) { return c.host.clock->now().monotonic_ms; }

bool worker_config_usable(const WorkerContext& c, const ClockReading& now) {
  return config_module_enabled_or_absent(c.config, now).has_value();
}

// Falls back to the default set, in which sdk is off, so an expiry shows up as a change of
// modules.
EffectiveModules worker_module_set(const WorkerContext& c, const ClockReading& now) {
  return config_module_enabled_or_absent(c.config, now).value_or(EffectiveModules{});
}

// The top 53 random bits become a fraction from 0 up to 1, moved to a factor between 0.5 and about
// 1.5. The factor is applied after the cap: a third failure has base 4'000 and waits 2'000 to
// 6'000 ms, while a seventh has base 60'000 and waits 30'000 to 90'000.
std::uint64_t config_retry_delay_ms(std::uint32_t attempts, std::uint64_t random) {
  const std::uint32_t n = std::clamp<std::uint32_t>(attempts, 1, kMostConfigAttempts);
  const double base = std::min(1'000.0 * std::ldexp(1.0, static_cast<int>(n - 1)), 60'000.0);
  const double jitter = static_cast<double>(random >> 11) * 0x1p-53 + 0.5;
  const double delay = std::floor(base * jitter);
  return delay < 1.0 ? 1 : static_cast<std::uint64_t>(delay);
}

// Where a path refreshes, it settles the outcome code first, because the refresh publishes that
// code as the last error. key_missing and terminal return without arming the fetch timer here; the
// other kinds overwrite it at the end.
void worker_apply_fetch_outcome(WorkerContext& c, FetchOutcome outcome) {
  std::uint64_t delay = kRegularFetchMs;
  switch (outcome.kind) {
    case FetchOutcomeKind::key_missing:
      (void)worker_reload_identity(c, RootResetReason::key_lost, std::nullopt);
      return;
    case FetchOutcomeKind::terminal:
      c.config_outcome_code = std::move(outcome.code);
      c.config_terminal = true;
      // Must precede the refresh, which then finds nothing held and publishes "unavailable"
      // without a version.
      c.config.state.reset();
      worker_refresh_config_state(c);
      return;
    case FetchOutcomeKind::retryable_failure:
      c.config_outcome_code = std::move(outcome.code);
      worker_refresh_config_state(c);
      // Counted before the delay is computed, so the first failure in a row uses 1. The held
      // configuration stays in place.
      c.config_attempts = std::min(c.config_attempts + 1, kMostConfigAttempts);
      delay = config_retry_delay_ms(c.config_attempts, worker_random_u64(*c.host.crypto));
      break;
    case FetchOutcomeKind::new_state:
      c.config.state = std::move(outcome.state);
      c.config_outcome_code.reset();
      [[fallthrough]];
    case FetchOutcomeKind::recorded_failure:
      // new_state falls through to here, and the check keeps the code it has just cleared from
      // being set again.
      if (outcome.kind == FetchOutcomeKind::recorded_failure) c.config_outcome_code = std::move(outcome.code);
      worker_refresh_config_state(c);
      c.config_attempts = 0;
      // A refresh interval of 0, or nothing held, leaves the regular 60'000 ms.
      if (const HeldConfig* held = held_config(c); held && held->refresh_in_ms != 0) delay = held->refresh_in_ms;
      break;
  }
  // Never later than just after the held configuration expires.
  if (const HeldConfig* held = held_config(c); held && fresh_or_stale(*held))
    delay = std::min(delay, saturating_add(held->expires_in_ms, 1));
  c.config_fetch_timer = saturating_add(host_monotonic_millis(c), delay);
}

void worker_refresh_config_state(WorkerContext& c) {
  const ClockReading now = c.host.clock->now();
  const bool usable = worker_config_usable(c, now);
  const EffectiveModules modules = worker_module_set(c, now);
  std::optional<std::pair<std::string, std::int32_t>> binding;
  const HeldConfig* held = held_config(c);
  if (held && fresh_or_stale(*held)) {
    // Keyed on what the configuration is bound to and its version: a new
    // ETag for the same configuration changes nothing that was applied.
    std::string text;
    config_binding_write_json(held->record.binding, text);
    binding.emplace(std::move(text), held->record.config.config_version);
  }

  // An empty applied_modules forces a change, which is how worker_recompute_status gets the next
  // refresh to apply one.
  const bool changed = !c.applied_modules || *c.applied_modules != modules || c.applied_binding != binding;
  // Recorded before worker_apply_config_change runs, since worker_recompute_status can be called
  // from there and compares against these values.
  c.applied_modules = modules;
  c.applied_binding = binding;

  // A configuration that ran past its deadlines reads "expired" whatever it
  // was when it was checked.
  std::string_view word = "unavailable";
  if (held) word = fresh_or_stale(*held) && !usable ? "expired" : config_freshness_word(held->freshness);
  {
    std::lock_guard lock(c.shared->state_lock);
    RuntimeState& s = c.shared->state;
    s.config_version = binding && binding->second >= 0 ? std::optional<std::int32_t>(binding->second) : std::nullopt;
  }
  {
    std::lock_guard lock(c.shared->state_lock);
    RuntimeState& s = c.shared->state;
    s.config_word = std::string(word);
    s.modules = switches_of(modules, usable);
    // A binding exists only when something is held, so it also guards the dereference of `held`.
    s.config_monotonic_deadline_ms = binding ? std::optional(held->expires_at_monotonic_ms) : std::nullopt;
    s.config_wall_deadline_ms = binding ? std::optional(held->expires_at_wall_ms) : std::nullopt;
    s.config_last_error_code = c.config_outcome_code;
    ++s.change_counter;
  }
  c.pending_change_bits |= kChangeStartupState;
  if (c.seams.referral_refresh_failure_code) c.seams.referral_refresh_failure_code(c, false);
  if (changed) worker_apply_config_change(c, modules);
}

// Detects modules that changed by the clock alone, such as at expiry. It applies and publishes
// nothing itself: it clears applied_modules and makes a fetch due now, and the refresh after that
// fetch does the rest.
void worker_recompute_status(WorkerContext& c) {
  if (!c.applied_modules) return;
  const ClockReading now = c.host.clock->now();
  if (worker_module_set(c, now) == *c.applied_modules) return;
  c.applied_modules.reset();
  c.config_fetch_timer = now.monotonic_ms;
}

// Runs the consequences in order: referral waiters first, then the exits for sdk off and for an
// installation not yet bootstrapped, then events, referral sync and paid evidence. Ready becomes
// true only at the very end.
void worker_apply_config_change(WorkerContext& c, const EffectiveModules& m) {
  const ClockReading now = c.host.clock->now();
  const bool usable = worker_config_usable(c, now);
  const bool sdk = m.enabled(SdkModule::sdk);
  const bool referrals = m.enabled(SdkModule::referrals);

  if (usable && (!sdk || !referrals)) {
    if (c.seams.discard_startup_referral_evidence) c.seams.discard_startup_referral_evidence(c);
    const bool sdk_off_now = !worker_module_set(c, now).enabled(SdkModule::sdk);
    fail_waiting_referral_commands(c, SdkError::module_disabled(Failure{sdk_off_now ? "sdk" : "referrals"}));
    if (c.seams.referral_refresh_failure_code) c.seams.referral_refresh_failure_code(c, true);
  } else if (!usable) {
    if (const HeldConfig* held = held_config(c)) {
      // Reads the modules of the held configuration regardless of its deadlines, so an expired one
      // that had sdk or referrals off still reports that.
      const EffectiveModules stored = config_module_enabled(held->record.config);
      if ((!stored.enabled(SdkModule::sdk) || !stored.enabled(SdkModule::referrals)) &&
          c.seams.referral_refresh_failure_code)
        c.seams.referral_refresh_failure_code(c, true);
    }
  }

  // Also taken when nothing is usable. Waiting commands then get not_ready instead of
  // module_disabled, as no configuration has ruled the module out.
  if (!sdk) {
    c.referral_commands_timer.reset();
    fail_waiting_referral_commands(c, usable ? SdkError::module_disabled(Failure{"sdk"})
                                             : SdkError::not_ready(Failure{"referrals changed configuration"}));
    if (c.seams.cancel_referral_status_sync) c.seams.cancel_referral_status_sync(c);
    if (c.seams.paid_active && c.seams.paid_active(c) && c.seams.paid_reset) c.seams.paid_reset(c, false);
    if (c.seams.event_set_activity) c.seams.event_set_activity(c, false);
    publish_ready(c, false, true);
    return;
  }

  const bool bootstrapped = c.installation && c.installation->installation;
  const bool activated = c.installation && c.installation->activated_at;
  // An installation that is bootstrapped but not activated needs the referral
  // step for its activation, whatever `referrals` says.
  if (!bootstrapped || referrals || !activated) c.referral_commands_timer = now.monotonic_ms;
  if (!referrals) {
    fail_waiting_referral_commands(c, SdkError::module_disabled(Failure{"referrals"}));
    if (c.seams.clear_explicit_code_marker && c.seams.clear_explicit_code_marker(c)) {
      std::lock_guard lock(c.shared->state_lock);
      c.shared->state.startup_block_reason.reset();
      ++c.shared->state.change_counter;
      c.pending_change_bits |= kChangeStartupState;
    }
  }
  // Not ready yet, but the block reason is kept, unlike in the sdk-off exit.
  if (!bootstrapped) {
    publish_ready(c, false, false);
    return;
  }

  const bool ingestion = m.enabled(SdkModule::event_ingestion);
  const bool activity = m.enabled(SdkModule::activity);
  // A pending reopen timer means a reopen is already scheduled, so the queue is not opened here as
  // well.
  if ((ingestion || activity) && !event_queue_open(c) && !c.event_reopen_timer && c.seams.event_open_queue)
    c.seams.event_open_queue(c);
  // Asked again because the open just above may not have succeeded.
  if (event_queue_open(c) && c.seams.event_record_activation) c.seams.event_record_activation(c);
  if (c.seams.event_set_activity) c.seams.event_set_activity(c, activity);
  // Delivery is armed only if no timer is set, so a delivery already scheduled for later keeps its
  // time.
  if (!(usable && (ingestion || activity))) worker_recompute_status(c);
  else if (event_queue_open(c) && !c.event_delivery_timer) c.event_delivery_timer = now.monotonic_ms;

  if (c.seams.referral_sync_on_config_change) c.seams.referral_sync_on_config_change(c);

  if (!m.enabled(SdkModule::paid_attribution)) {
    if (c.seams.paid_active && c.seams.paid_active(c) && c.seams.paid_reset) c.seams.paid_reset(c, false);
  } else if (c.seams.host_platform) {
    // Called with true whether or not paid work is active, whereas the disabled branch resets with
    // false and only when active.
    if (c.seams.paid_reset) c.seams.paid_reset(c, true);
    c.paid_evidence_timer = now.monotonic_ms;
  }
  publish_ready(c, true, false);
}

}  // namespace mivo
