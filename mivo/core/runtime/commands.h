// The exported calls that leave work for the worker: the command gate, the
// command queue (at most 64 entries, at most 64 referral commands queued or
// held by the worker), the waiters of the waiting forms and the flags that
// wake the worker. Nothing here does storage, network or host-key work.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/runtime/runtime_shared.h"

namespace mivo {

enum class GateKind : std::uint8_t { referrals, event_ingestion, activity, activated, campaign_share_assets };

// Ok or the refusal of a gated command; called with the state lock held.
Checked<void, SdkError> command_gate(const RuntimeState& state, const HostClock& clock, GateKind kind);

// True when both configuration deadlines lie ahead of the clock's readings.
bool configuration_usable(const RuntimeState& state, const ClockReading& now);

// Fills an empty slot and signals it; a filled slot keeps its first outcome.
void complete_waiter(CommandWaiter& waiter, Checked<void, SdkError> outcome);
void complete_optional_waiter(const std::shared_ptr<CommandWaiter>& waiter, Checked<void, SdkError> outcome);

// The outcome, taken from the slot, or `timeout` when none came in time. A
// timeout of zero returns only an outcome that was already there. The wait runs
// on `clock` (none: steady real time).
Checked<void, SdkError> wait_for_outcome(CommandWaiter& waiter, std::chrono::nanoseconds timeout,
                                         norvale::Clock* clock = nullptr);

// The commands. `wait` absent: queue and return; present: queue and wait for
// the worker's outcome at most that long (a timeout never withdraws it).
Checked<void, SdkError> runtime_redeem_referral_code(RuntimeShared& shared, std::string_view code,
                                                     std::optional<std::chrono::nanoseconds> wait);
Checked<void, SdkError> runtime_claim_installer_token(RuntimeShared& shared, std::string_view token,
                                                      std::string_view source,
                                                      std::optional<std::chrono::nanoseconds> wait);
Checked<void, SdkError> runtime_continue_without_referral_code(RuntimeShared& shared,
                                                               std::optional<std::chrono::nanoseconds> wait);
Checked<void, SdkError> runtime_reset_local_state(RuntimeShared& shared, std::optional<std::chrono::nanoseconds> wait);
// `id` absent clears the customer user ID.
Checked<void, SdkError> runtime_set_customer_user_id(RuntimeShared& shared, std::optional<std::string_view> id);
Checked<void, SdkError> runtime_acknowledge_safe_route(RuntimeShared& shared, std::string_view delivery_id);
Checked<void, SdkError> runtime_request_delivery(RuntimeShared& shared);
Checked<void, SdkError> runtime_app_foreground(RuntimeShared& shared);
Checked<void, SdkError> runtime_app_background(RuntimeShared& shared);
Checked<std::string, SdkError> runtime_privacy_support_code(RuntimeShared& shared);
// The views. The startup state, the diagnostic snapshot and the privacy code
// pass no gate; safe routes and the attribution touch need `referrals`, the
// referral status an activated, ready runtime.
Checked<std::string, SdkError> runtime_get_startup_state(RuntimeShared& shared);
Checked<std::string, SdkError> runtime_diagnostic_snapshot(RuntimeShared& shared);
Checked<std::string, SdkError> runtime_get_safe_routes(RuntimeShared& shared);
Checked<std::string, SdkError> runtime_get_attribution_touch(RuntimeShared& shared);
Checked<std::string, SdkError> runtime_get_referral_status(RuntimeShared& shared);
Checked<std::string, SdkError> runtime_get_share_assets(RuntimeShared& shared, std::optional<std::string_view> campaign);
// Checks the link's form, then its origin against the personal link, then
// queues it like the other referral commands.
Checked<void, SdkError> runtime_handle_incoming_link(RuntimeShared& shared, std::string_view link,
                                                     std::optional<std::chrono::nanoseconds> wait);
// track (event_ingestion) and mark_activity (activity): the event is built
// into the event inbox, which the worker opens with the event queue.
Checked<void, SdkError> runtime_track(RuntimeShared& shared, GateKind kind, std::string_view name = {},
                                      std::vector<EventProperty> properties = {});

}  // namespace mivo
