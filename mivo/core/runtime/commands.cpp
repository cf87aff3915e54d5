/*
 * Carries the host's calls into the runtime's shared state. Work for the worker thread is checked
 * under the state lock, appended to the command queue and followed by a wake; tracking and
 * foreground calls go straight to the event inbox, and view calls build their JSON under the same
 * lock. A caller that gives a wait shares a CommandWaiter with its queued command and blocks on it
 * only after the state lock is released. Under the lock, stopping is tested first, then the fatal
 * error, then the narrower conditions.
 */
#include "mivo/core/runtime/commands.h"

#include <algorithm>

#include "mivo/core/referral/referral_code.h"
#include "mivo/core/referral/referral_link.h"
#include "mivo/core/runtime/views.h"
#include "mivo/core/text/text_rules.h"

namespace mivo {
namespace {

constexpr std::string_view kNotBootstrapped = "installation has not been bootstrapped";
constexpr std::string_view kConfigurationUnavailable = "SDK configuration is unavailable or expired";

// Stopping or failed: the answer every command gives first.
std::optional<SdkError> stopped_or_failed(const RuntimeState& state) {
  // Stopping wins over a stored fatal error, so a failed runtime that is shutting down answers
  // shutdown.
  if (state.stopping) return SdkError::of(SdkErrorKind::shutdown);
  if (state.fatal_error) return *state.fatal_error;
  return std::nullopt;
}

Checked<void, SdkError> wait_if_asked(RuntimeShared& shared, const std::shared_ptr<CommandWaiter>& waiter,
                                      std::optional<std::chrono::nanoseconds> wait) {
  // Without a wait, success means only that the command was queued; its later outcome does not
  // reach this caller.
  if (!waiter || !wait) return {};
  return wait_for_outcome(*waiter, *wait, shared.wait_clock);
}

std::shared_ptr<CommandWaiter> waiter_for(std::optional<std::chrono::nanoseconds> wait) {
  return wait ? std::make_shared<CommandWaiter>() : nullptr;
}

Checked<void, SdkError> enqueue_referral_command(RuntimeShared& shared, CommandKind kind, std::string text,
                                                 std::string source,
                                                 std::optional<std::chrono::nanoseconds> wait) {
  // Ownership is shared with the queued command, so the waiter outlives a caller that times out
  // and returns while the command is still pending.
  std::shared_ptr<CommandWaiter> waiter = waiter_for(wait);
  {
    std::unique_lock lock(shared.state_lock);
    RuntimeState& s = shared.state;
    if (Checked<void, SdkError> gate = command_gate(s, *shared.clock, GateKind::referrals); !gate) return gate;
    if (s.referral_error) return *s.referral_error;
    const auto queued = static_cast<std::uint64_t>(
        std::count_if(s.commands.begin(), s.commands.end(), [](const QueuedCommand& c) { return is_referral_command(c.kind); }));
    // Commands counted as held have left the count of the queue but still use up the limit: 3
    // queued and 2 held are refused at a limit of 5. This limit answers not_ready, whereas the one
    // on the whole queue answers queue_full.
    if (queued + s.referral_commands_held >= kReferralCommandLimit)
      return SdkError::not_ready(Failure{"referral command queue is full or stopping"});
    if (s.commands.size() >= kCommandQueueLimit) return SdkError::of(SdkErrorKind::queue_full);
    // The identity is copied now, so the command keeps the key and installation it was accepted
    // under even if the state's identity changes before it runs.
    s.commands.push_back(QueuedCommand{.kind = kind,
                                       .key_thumbprint = s.identity.key_thumbprint,
                                       .installation_id = s.identity.installation_id,
                                       .text = std::move(text),
                                       .source = std::move(source),
                                       .waiter = waiter});
    shared.wake_worker(lock);
  }
  // The block above has released the state lock. Waiting with it held would stall every other call
  // that needs the state.
  return wait_if_asked(shared, waiter, wait);
}

// A view built under the state lock after the gate (or the plain checks).
template <class Write>
Checked<std::string, SdkError> view(RuntimeShared& shared, std::optional<GateKind> gate, Write&& write) {
  std::lock_guard lock(shared.state_lock);
  const RuntimeState& s = shared.state;
  if (gate) {
    if (Checked<void, SdkError> passed = command_gate(s, *shared.clock, *gate); !passed) return passed.failure();
  } else if (std::optional<SdkError> refusal = stopped_or_failed(s)) {
    return *refusal;
  }
  return write(s);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool configuration_usable(const RuntimeState& state, const ClockReading& now) {
  // Both deadlines must be set and both still lie ahead. The comparison is strict: with a deadline
  // of 5000, a reading of 4999 passes and 5000 does not. Setting the wall clock back does not
  // prolong the configuration, because the monotonic deadline still applies.
  return state.config_monotonic_deadline_ms && state.config_wall_deadline_ms &&
         now.monotonic_ms < *state.config_monotonic_deadline_ms &&
         now.wall_ms < *state.config_wall_deadline_ms;
}

// The order of the tests decides which reason the caller sees: identity, configuration, the SDK
// switch, the module for this kind, then activation and readiness. The caller must hold the state
// lock, as the state is read in several steps.
Checked<void, SdkError> command_gate(const RuntimeState& state, const HostClock& clock, GateKind kind) {
  if (std::optional<SdkError> refusal = stopped_or_failed(state)) return *refusal;
  if (!state.identity.installation_id) return SdkError::not_ready(Failure{kNotBootstrapped});
  if (!configuration_usable(state, clock.now())) return SdkError::not_ready(Failure{kConfigurationUnavailable});
  switch (state.modules.sdk) {
    case SdkSwitch::off: return SdkError::module_disabled(Failure{"sdk"});
    case SdkSwitch::no_configuration: return SdkError::not_ready(Failure{kConfigurationUnavailable});
    case SdkSwitch::on: break;
  }
  // Referral calls leave here, before the activation and readiness tests. They have to work while
  // the installation still awaits referral evidence, since redeeming a code is one of them.
  if (kind == GateKind::referrals) {
    if (state.modules.referrals) return {};
    return SdkError::module_disabled(Failure{"referrals"});
  }
  if (kind == GateKind::event_ingestion && !state.modules.event_ingestion)
    return SdkError::module_disabled(Failure{"event_ingestion"});
  if (kind == GateKind::activity && !state.modules.activity) return SdkError::module_disabled(Failure{"activity"});
  if (kind == GateKind::campaign_share_assets && !state.modules.campaign_share_assets)
    return SdkError::module_disabled(Failure{"campaign_share_assets"});
  // Reached by the activated kind, which has no module of its own, and by the other kinds once
  // their module is on.
  if (!state.identity.activated_at) return SdkError::not_ready(Failure{"installation is awaiting referral evidence"});
  if (!state.ready) return SdkError::not_ready(Failure{"SDK runtime is initializing"});
  return {};
}

void complete_waiter(CommandWaiter& waiter, Checked<void, SdkError> outcome) {
  {
    std::lock_guard lock(waiter.lock);
    // The first outcome wins; a later one is dropped while the slot is still full.
    if (waiter.slot) return;
    waiter.slot = std::move(outcome);
  }
  // Notifying after the lock is released spares the woken thread from blocking on it at once. The
  // waiter must still be alive here, so whoever completes it has to keep a reference.
  waiter.filled.notify_all();
}

void complete_optional_waiter(const std::shared_ptr<CommandWaiter>& waiter, Checked<void, SdkError> outcome) {
  if (waiter) complete_waiter(*waiter, std::move(outcome));
}

Checked<void, SdkError> wait_for_outcome(CommandWaiter& waiter, std::chrono::nanoseconds timeout,
                                         norvale::Clock* clock) {
  std::unique_lock lock(waiter.lock);
  // A timeout does not withdraw the command: it stays queued and may still be carried out after
  // the caller was told timeout.
  if (!wait_on_clock(clock, waiter.filled, lock, timeout, [&] { return waiter.slot.has_value(); }))
    return SdkError::of(SdkErrorKind::timeout);
  // The outcome is moved out and the slot emptied, so a waiter serves one waiting call. A second
  // wait would not find the same outcome.
  Checked<void, SdkError> outcome = std::move(*waiter.slot);
  waiter.slot.reset();
  return outcome;
}

Checked<void, SdkError> runtime_redeem_referral_code(RuntimeShared& shared, std::string_view code,
                                                     std::optional<std::chrono::nanoseconds> wait) {
  // Normalizing serves only as a check here; the code is queued as the caller wrote it.
  if (Checked<std::string> normalized = normalize_referral_code(code); !normalized)
    return SdkError::invalid_argument(normalized.failure());
  return enqueue_referral_command(shared, CommandKind::redeem_referral_code, std::string(code), {}, wait);
}

Checked<void, SdkError> runtime_claim_installer_token(RuntimeShared& shared, std::string_view token,
                                                      std::string_view source,
                                                      std::optional<std::chrono::nanoseconds> wait) {
  return enqueue_referral_command(shared, CommandKind::claim_installer_token, std::string(token), std::string(source),
                                  wait);
}

Checked<void, SdkError> runtime_continue_without_referral_code(RuntimeShared& shared,
                                                               std::optional<std::chrono::nanoseconds> wait) {
  return enqueue_referral_command(shared, CommandKind::continue_without_referral_code, {}, {}, wait);
}

Checked<void, SdkError> runtime_reset_local_state(RuntimeShared& shared, std::optional<std::chrono::nanoseconds> wait) {
  std::shared_ptr<CommandWaiter> waiter = waiter_for(wait);
  {
    std::unique_lock lock(shared.state_lock);
    RuntimeState& s = shared.state;
    // The full gate is skipped on purpose of the weaker need: a reset needs no bootstrap, usable
    // configuration or enabled module.
    if (std::optional<SdkError> refusal = stopped_or_failed(s)) return *refusal;
    if (s.commands.size() >= kCommandQueueLimit) return SdkError::of(SdkErrorKind::queue_full);
    // The reset carries the current customer user number without raising it. After two ID changes
    // it carries 2, and the next change carries 3, which shows on which side of the reset a change
    // falls.
    s.commands.push_back(
        QueuedCommand{.kind = CommandKind::reset_local_state, .sequence = s.customer_user_sequence, .waiter = waiter});
    // Raised under the same lock as the push, so runtime_track refuses events from the moment the
    // reset is queued.
    ++s.pending_resets;
    shared.wake_worker(lock);
  }
  return wait_if_asked(shared, waiter, wait);
}

Checked<void, SdkError> runtime_set_customer_user_id(RuntimeShared& shared, std::optional<std::string_view> id) {
  // No value clears the ID, while an empty string is refused. The size is tested in bytes: 256
  // pass, 257 do not.
  if (id && (id->empty() || id->size() > 256 || id->find('\0') != std::string_view::npos))
    return SdkError::invalid_argument(Failure{"customer user ID must be 1..256 UTF-8 bytes without NUL"});
  std::unique_lock lock(shared.state_lock);
  RuntimeState& s = shared.state;
  if (std::optional<SdkError> refusal = stopped_or_failed(s)) return *refusal;
  if (s.commands.size() >= kCommandQueueLimit) return SdkError::of(SdkErrorKind::queue_full);
  std::optional<std::string> value = id ? std::optional<std::string>(std::string(*id)) : std::nullopt;
  // Command and state end up with the same number: from 4, the command carries 5 and the counter
  // then becomes 5.
  s.commands.push_back(QueuedCommand{
      .kind = CommandKind::set_customer_user_id, .customer_user_id = value, .sequence = s.customer_user_sequence + 1});
  ++s.customer_user_sequence;
  // Event contexts built after this call already see the new ID, without waiting for the worker.
  // The copy must come before the move on the next line, which leaves value unspecified.
  s.event_versions.customer_user_id = value;
  s.customer_user_id = std::move(value);
  shared.wake_worker(lock);
  return {};
}

Checked<void, SdkError> runtime_acknowledge_safe_route(RuntimeShared& shared, std::string_view delivery_id) {
  // The length is the 4-byte prefix plus 64 lower-case hex digits. It is tested first, so stepping
  // 4 past the beginning stays within the text.
  const bool valid = delivery_id.size() == 68 && delivery_id.starts_with("rte_") &&
                     std::all_of(delivery_id.begin() + 4, delivery_id.end(), is_lower_hex);
  if (!valid) return SdkError::invalid_argument(Failure{"safe route delivery ID is invalid"});
  std::unique_lock lock(shared.state_lock);
  RuntimeState& s = shared.state;
  if (Checked<void, SdkError> gate = command_gate(s, *shared.clock, GateKind::referrals); !gate) return gate;
  if (s.referral_error) return *s.referral_error;
  if (s.commands.size() >= kCommandQueueLimit) return SdkError::of(SdkErrorKind::queue_full);
  s.commands.push_back(QueuedCommand{.kind = CommandKind::acknowledge_safe_route, .text = std::string(delivery_id)});
  shared.wake_worker(lock);
  return {};
}

Checked<void, SdkError> runtime_request_delivery(RuntimeShared& shared) {
  std::unique_lock lock(shared.state_lock);
  if (std::optional<SdkError> refusal = stopped_or_failed(shared.state)) return *refusal;
  // A flag rather than a queued command: repeated requests before the worker acts merge into one,
  // and a full queue does not refuse them.
  shared.state.delivery_requested = true;
  shared.wake_worker(lock);
  return {};
}

Checked<void, SdkError> runtime_app_foreground(RuntimeShared& shared) {
  std::unique_lock lock(shared.state_lock);
  RuntimeState& s = shared.state;
  if (std::optional<SdkError> refusal = stopped_or_failed(s)) return *refusal;
  // A repeated call while already in the foreground changes nothing and does not wake the worker.
  if (s.foreground) return {};
  s.foreground = true;
  s.foreground_request = true;
  if (s.inbox && !s.inbox->session_id()) {
    // The gate's answer refuses nothing here. The session is begun either way, and the result is
    // only passed along as a flag.
    const bool activity = command_gate(s, *shared.clock, GateKind::activity).ok();
    const EventContext context{.clock = *shared.clock, .crypto = *shared.crypto, .versions = s.event_versions};
    (void)event_begin_session(*s.inbox, context, activity);
  }
  shared.wake_worker(lock);
  return {};
}

Checked<void, SdkError> runtime_app_background(RuntimeShared& shared) {
  std::lock_guard lock(shared.state_lock);
  if (std::optional<SdkError> refusal = stopped_or_failed(shared.state)) return *refusal;
  shared.state.foreground = false;
  // With the session ended, the next foreground call can begin a new one. Nothing is queued, so
  // the worker is not woken.
  if (shared.state.inbox) shared.state.inbox->end_session();
  return {};
}

Checked<std::string, SdkError> runtime_privacy_support_code(RuntimeShared& shared) {
  std::lock_guard lock(shared.state_lock);
  if (std::optional<SdkError> refusal = stopped_or_failed(shared.state)) return *refusal;
  return shared.state.privacy_support_code;
}

Checked<std::string, SdkError> runtime_get_startup_state(RuntimeShared& shared) {
  return view(shared, std::nullopt, snapshot_startup_state);
}

Checked<std::string, SdkError> runtime_diagnostic_snapshot(RuntimeShared& shared) {
  return view(shared, std::nullopt, snapshot_diagnostic);
}

Checked<std::string, SdkError> runtime_get_safe_routes(RuntimeShared& shared) {
  return view(shared, GateKind::referrals, snapshot_safe_routes);
}

Checked<std::string, SdkError> runtime_get_attribution_touch(RuntimeShared& shared) {
  return view(shared, GateKind::referrals, snapshot_attribution_touch);
}

Checked<std::string, SdkError> runtime_get_referral_status(RuntimeShared& shared) {
  return view(shared, GateKind::activated, snapshot_referral_status);
}

Checked<std::string, SdkError> runtime_get_share_assets(RuntimeShared& shared, std::optional<std::string_view> campaign) {
  std::lock_guard lock(shared.state_lock);
  const RuntimeState& s = shared.state;
  if (Checked<void, SdkError> gate = command_gate(s, *shared.clock, GateKind::referrals); !gate) return gate.failure();
  // A campaign needs its own module on top of referrals, so a second gate runs only when one is
  // named.
  if (campaign) {
    if (Checked<void, SdkError> gate = command_gate(s, *shared.clock, GateKind::campaign_share_assets); !gate)
      return gate.failure();
  }
  // The referrals gate returns before testing activation, so the test is made here. With a
  // campaign, the second gate has already made it.
  if (!s.identity.activated_at) return SdkError::not_ready(Failure{"installation has not been activated"});
  if (!s.identity.personal_link || !s.identity.referral_code) return SdkError::not_ready(Failure{kNotBootstrapped});
  Checked<ShareAssets> link = link_build_share_link(*s.identity.personal_link, *s.identity.referral_code, campaign);
  if (!link) return SdkError::invalid_argument(link.failure());
  return snapshot_share_assets(*link);
}

Checked<void, SdkError> runtime_handle_incoming_link(RuntimeShared& shared, std::string_view link,
                                                     std::optional<std::chrono::nanoseconds> wait) {
  // The form of the link is checked before the lock is taken, so a malformed one is refused as an
  // invalid argument whatever state the runtime is in.
  Checked<ParsedLink> parsed = link_parse_absolute_url(link);
  if (!parsed) return SdkError::invalid_argument(parsed.failure());
  if (Checked<ReferralLinkTarget> path = link_parse_referral_path(parsed->path); !path)
    return SdkError::invalid_argument(path.failure());
  // A copy is taken because the link is compared after the lock is released, when the state's own
  // string may change.
  std::string personal_link;
  {
    std::lock_guard lock(shared.state_lock);
    const RuntimeState& s = shared.state;
    if (Checked<void, SdkError> gate = command_gate(s, *shared.clock, GateKind::referrals); !gate) return gate;
    if (!s.identity.personal_link) return SdkError::not_ready(Failure{kNotBootstrapped});
    personal_link = *s.identity.personal_link;
  }
  if (Checked<ReferralLinkTarget> trusted = link_parse_incoming(link, personal_link); !trusted)
    return SdkError::invalid_argument(trusted.failure());
  // The gate runs again inside this call, since the state may have changed while the lock was
  // free.
  return enqueue_referral_command(shared, CommandKind::incoming_link, std::string(link), {}, wait);
}

Checked<void, SdkError> runtime_track(RuntimeShared& shared, GateKind kind, std::string_view name,
                                      std::vector<EventProperty> properties) {
  std::unique_lock lock(shared.state_lock);
  RuntimeState& s = shared.state;
  if (Checked<void, SdkError> gate = command_gate(s, *shared.clock, kind); !gate) return gate;
  if (s.event_error) return *s.event_error;
  // The event inbox appears once the worker has opened the event queue.
  if (s.pending_resets > 0 || !s.inbox) return SdkError::not_ready(Failure{"durable event queue is not ready"});
  EventIntake& inbox = *s.inbox;
  // Read before the envelope is built, because building it may be what uses up the sequence.
  const bool was_exhausted = inbox.sequence_exhausted();
  const EventContext context{.clock = *shared.clock, .crypto = *shared.crypto, .versions = s.event_versions};
  const EventOutcome outcome =
      event_build_envelope(inbox, context, kind == GateKind::activity ? EventKind::activity : EventKind::custom, name,
                           std::move(properties), inbox.session_id());
  switch (outcome.kind) {
    case EventOutcomeKind::accepted:
      shared.wake_worker(lock);
      return {};
    case EventOutcomeKind::rejected: return SdkError::invalid_argument(Failure{outcome.message});
    case EventOutcomeKind::pending_full: return SdkError::of(SdkErrorKind::queue_full);
    case EventOutcomeKind::sequence_exhausted: break;
  }
  // Only the call that finds the sequence newly exhausted wakes the worker. Later calls get the
  // same refusal without a wake.
  if (!was_exhausted) shared.wake_worker(lock);
  return SdkError::not_ready(Failure{"the event sequence is exhausted"});
}

}  // namespace mivo
