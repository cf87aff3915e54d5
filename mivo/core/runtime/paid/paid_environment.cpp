/*
 * Connects the paid round to the worker: its operations draw on the worker's context, the host
 * platform and the debug overrides. Where an override exists for the route gate, the lookup
 * address or the device signals, it wins over the host or caller. Sleeping and cancellation share
 * one predicate read under the shared-state lock, so they agree on what interrupts a round. The
 * gate is worked out afresh at each call.
 */
#include "mivo/core/runtime/paid/paid_environment.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "mivo/core/config/updates.h"
#include "mivo/core/paid/lookup/ip_lookup.h"
#include "mivo/core/paid/route_gate/route_gate.h"
#include "mivo/core/requests/worker_steps.h"

namespace mivo {

bool paid_gate_passes(const WorkerContext& c, const PaidStepState& state) {
  // One reading serves both the configuration check and the module set, so a deadline passing
  // between the two calls cannot split their answers.
  const ClockReading now = c.host.clock->now();
  if (!worker_config_usable(c, now)) return false;
  const EffectiveModules modules = worker_module_set(c, now);
  if (!modules.enabled(SdkModule::sdk) || !modules.enabled(SdkModule::paid_attribution)) return false;
  return state.on && !state.failure_code;
}

// Only a referral command is worth cutting a paid round short for; the other
// commands wait for the worker's next pass.
bool paid_interrupted_locked(const RuntimeState& state) {
  return state.stopping ||
         std::any_of(state.commands.begin(), state.commands.end(),
                     [](const QueuedCommand& command) { return is_referral_command(command.kind); });
}

bool paid_worker_sleep(RuntimeShared& shared, std::uint64_t span_ms) {
  std::unique_lock lock(shared.state_lock);
  // Tested before the zero-span return, so a sleep of 0 still reports an interruption.
  if (paid_interrupted_locked(shared.state)) return false;
  if (span_ms == 0) return true;
  // Whole seconds and the remaining milliseconds, capped so the sum fits.
  using std::chrono::nanoseconds;
  // With a 64-bit count this is 9,223,372,036,854 ms, the most whole milliseconds that nanoseconds
  // can hold.
  constexpr std::uint64_t kLongest = static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max() / 1'000'000);
  const std::uint64_t span = span_ms < kLongest ? span_ms : kLongest;
  // A span of 2,500 becomes 2 s plus 500,000,000 ns.
  const nanoseconds timeout = std::chrono::seconds(span / 1000) + nanoseconds((span % 1000) * 1'000'000);
  const bool interrupted = wait_on_clock(shared.wait_clock, shared.wake_condition, lock, timeout,
                                         [&] { return paid_interrupted_locked(shared.state); });
  return !interrupted;
}

// The route target is worked out once here, so a later change of the origin does not reach it. The
// other arguments are kept by reference or pointer and must outlive this object.
WorkerPaidEnvironment::WorkerPaidEnvironment(WorkerContext& context, const PaidStepState& state,
                                             const HostPlatform& platform, const PaidOverrides* overrides)
    : back_end_(evidence_route_target(context.settings.server_origin)),
      context_(context),
      state_(state),
      platform_(platform),
      overrides_(overrides) {}

PaidPostResult WorkerPaidEnvironment::post_signed_json(std::string_view path, std::string body) {
  // Held for the whole call, because the sender gets only the raw pointer. Without an identity the
  // key is null.
  const std::shared_ptr<const InstallationKey> key =
      context_.host.identity ? context_.host.identity->installation_key() : nullptr;
  ApiRequest api = json_request_new(std::string(path), body, {200, 201}, SigningMode::v1);
  SignedRequestResult result = build_signed_request(worker_request_sender(context_, key.get()), api);
  if (auto* response = std::get_if<HttpResponse>(&result)) return std::move(response->body);
  if (auto* failure = std::get_if<RequestFailure>(&result)) return std::move(*failure);
  // Neither a response nor a request failure came back, so nothing could be signed.
  return KeyUnavailable{};
}

std::uint64_t WorkerPaidEnvironment::now_ms() { return context_.host.clock->now().wall_ms; }

bool WorkerPaidEnvironment::sleep_ms(std::uint64_t span) { return paid_worker_sleep(*context_.shared, span); }

// Takes the lock itself; code already holding it calls the locked predicate instead.
bool WorkerPaidEnvironment::is_cancelled() {
  std::lock_guard lock(context_.shared->state_lock);
  return paid_interrupted_locked(context_.shared->state);
}

bool WorkerPaidEnvironment::paid_enabled() { return paid_gate_passes(context_, state_); }

RouteGate WorkerPaidEnvironment::route_gate() {
  return evidence_route_gate(overrides_ ? overrides_->route_gate : std::nullopt, back_end_, platform_);
}

IpLookupResult WorkerPaidEnvironment::ip_lookup(std::string_view address, const std::vector<LookupProvider>& providers) {
  if (overrides_ && overrides_->lookup_address) address = *overrides_->lookup_address;
  const std::uint64_t wall = now_ms();
  // A plain cast would turn a reading of 2^63 or more negative, so it is pinned to the signed
  // maximum.
  const std::int64_t now = wall > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(wall);
  return lookup_run_provider(platform_.lookup_transport(), *context_.host.crypto, now, address, providers);
}

WindowsDeviceSignals WorkerPaidEnvironment::device_signals() {
  // An override is returned as given; only the platform's signals are normalized.
  if (overrides_ && overrides_->device_signals) return *overrides_->device_signals;
  return normalize_device_signals(platform_.device_signals());
}

const TpmAttestor& WorkerPaidEnvironment::tpm_provider() { return platform_.tpm(); }

std::optional<LocalTestTpm> WorkerPaidEnvironment::local_test_tpm() {
  return overrides_ ? overrides_->tpm_attestation : std::nullopt;
}

const HostCrypto& WorkerPaidEnvironment::host_crypto() { return *context_.host.crypto; }

}  // namespace mivo
