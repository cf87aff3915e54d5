#include "mivo/core/runtime/worker.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

#include "mivo/core/platform/host/exchange.h"
#include "mivo/core/runtime/bootstrap_answer_seam.h"
#include "mivo/core/wire/bootstrap/bootstrap_request.h"

namespace mivo {
namespace {

constexpr std::uint64_t kIdentityRetryMs = 5'000;
constexpr std::uint64_t kLongestSleepMs = 60'000;
constexpr std::array<std::uint16_t, 2> kBootstrapAccepted{200, 201};
constexpr std::string_view kBootstrapPath = "/v1/installations/bootstrap";

std::uint64_t monotonic_ms(const WorkerContext& c) { return c.host.clock->now().monotonic_ms; }

bool due(const std::optional<std::uint64_t>& timer, std::uint64_t now) { return timer && *timer <= now; }

// Sets the startup state's last error code (or clears it) as one publication.
void publish_startup_error(WorkerContext& c, std::optional<std::string_view> word) {
  {
    std::lock_guard lock(c.shared->state_lock);
    c.shared->state.last_error_code = word ? std::optional<std::string>(std::string(*word)) : std::nullopt;
    ++c.shared->state.change_counter;
  }
  c.pending_change_bits |= kChangeStartupState;
}

std::string_view identity_failure_word(IdentityFailureKind kind) {
  switch (kind) {
    case IdentityFailureKind::newer_schema: return "identity_newer_schema";
    case IdentityFailureKind::storage: return "identity_storage_failure";
    case IdentityFailureKind::key_unavailable: return "installation_key_unavailable";
    case IdentityFailureKind::secret_unavailable: return "secret_protection_unavailable";
    case IdentityFailureKind::invalid: break;
  }
  return "identity_invalid";
}

void load_identity(WorkerContext& c) {
  const std::uint64_t now = monotonic_ms(c);
  Checked<InstallationState, IdentityFailure> loaded = c.host.identity->load_local_state();
  if (loaded) {
    c.installation = std::move(*loaded);
    c.identity_retry_timer.reset();
    c.bootstrap_timer = now;
  } else {
    c.identity_retry_timer = now + kIdentityRetryMs;
    publish_startup_error(c, identity_failure_word(loaded.failure().kind));
  }
  worker_publish_identity(c);
}

// An unsigned JSON POST to the server origin, judged by its accepted statuses.
ExchangeResult send_unsigned_json(WorkerContext& c, std::string_view path, std::string body,
                                  std::span<const std::uint16_t> accepted) {
  Checked<HttpRequest> request =
      http_request_new(HttpMethod::post, c.settings.server_origin + std::string(path),
                       {{"Content-Type", "application/json"}}, Bytes(body.begin(), body.end()));
  if (!request) return failure_from_text("client_error");
  return http_exchange_expect_status(*c.host.transport, *request, accepted);
}

void bootstrap(WorkerContext& c) {
  c.bootstrap_timer.reset();
  const InstallationState& installation = *c.installation;
  Checked<BootstrapRequest> request = check_bootstrap_request(c.settings.app_key, c.settings.environment,
                                                              installation.public_point,
                                                              installation.bootstrap_generation);
  RequestFailure failure;
  if (!request) {
    failure = failure_from_text("client_error");
  } else {
    if (!installation.privacy_support_code.empty()) request->privacy_support_code = installation.privacy_support_code;
    ExchangeResult result =
        send_unsigned_json(c, kBootstrapPath, write_bootstrap_request(*request), kBootstrapAccepted);
    if (const auto* response = std::get_if<HttpResponse>(&result)) failure = seam::read_bootstrap_answer(*response);
    else failure = std::move(std::get<RequestFailure>(result));
  }
  const std::uint64_t now = monotonic_ms(c);
  if (failure.retryable) {
    const std::uint64_t delay = worker_backoff_ms(c.bootstrap_attempts, worker_random_u64(*c.host.crypto));
    if (c.bootstrap_attempts != std::numeric_limits<std::uint32_t>::max()) ++c.bootstrap_attempts;
    c.bootstrap_timer = now > std::numeric_limits<std::uint64_t>::max() - delay ? std::numeric_limits<std::uint64_t>::max()
                                                                               : now + delay;
    std::string_view word = "bootstrap_retrying";
    if (failure.code == "network_error") word = "network_error";
    else if (failure.code == "network_timeout") word = "network_timeout";
    publish_startup_error(c, word);
  } else if (failure.code == "invalid_response") {
    // The bootstrap timer stays disarmed until a reload arms it again.
    publish_startup_error(c, "bootstrap_invalid_response");
  } else {
    publish_startup_error(c, "bootstrap_rejected");
  }
}

std::optional<std::uint64_t> earliest_timer(const WorkerContext& c) {
  if (!c.installation) return c.identity_retry_timer;
  return c.bootstrap_timer;
}

// Ends the worker: releases its host interfaces (the data directory and its
// lock among them) and then tells shutdown.
void end_worker(WorkerContext& c) {
  c.host = RuntimeHost{};
  c.installation.reset();
  {
    std::lock_guard lock(c.shared->exit_lock);
    c.shared->exited = true;
  }
  c.shared->exit_condition.notify_all();
}

}  // namespace

std::uint64_t worker_random_u64(const HostCrypto& crypto) {
  std::array<std::uint8_t, 8> bytes{};
  crypto.fill_random(bytes);
  std::uint64_t v = 0;
  for (const std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

std::uint64_t worker_backoff_ms(std::uint32_t attempts, std::uint64_t random) {
  constexpr double kCapMs = 60'000.0;
  const double base = attempts >= 64 ? kCapMs : std::min(1'000.0 * std::ldexp(1.0, static_cast<int>(attempts)), kCapMs);
  const double jitter = static_cast<double>(random >> 11) * 0x1p-53 + 0.5;
  if (!(jitter >= 0.5 && jitter <= 1.5)) return 60'000;
  const double delay = std::floor(base * jitter);
  if (delay < 1.0) return 1;
  if (delay >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(delay);
}

void worker_publish_identity(WorkerContext& c) {
  IdentityView view;
  std::string privacy_code;
  if (c.installation) {
    const InstallationState& s = *c.installation;
    view.key_thumbprint = s.key_thumbprint;
    view.root_reset_reason = s.root_reset_reason;
    view.activated_at = s.activated_at;
    if (s.installation) {
      view.installation_id = s.installation->installation_id;
      view.personal_link = s.installation->personal_link;
      view.referral_code = s.installation->referral_code;
    }
    privacy_code = s.privacy_support_code;
  }
  {
    std::lock_guard lock(c.shared->state_lock);
    c.shared->state.identity = std::move(view);
    if (c.installation) c.shared->state.privacy_support_code = std::move(privacy_code);
    ++c.shared->state.change_counter;
  }
  c.pending_change_bits |= kChangeStartupState;
}

void worker_step(WorkerContext& c) {
  const std::uint64_t now = monotonic_ms(c);
  if (!c.installation) {
    if (due(c.identity_retry_timer, now)) load_identity(c);
    return;
  }
  if (due(c.bootstrap_timer, now)) bootstrap(c);
}

void run_worker(WorkerContext& c) {
  RuntimeShared& shared = *c.shared;
  {
    const std::uint64_t now = monotonic_ms(c);
    if (!c.installation) c.identity_retry_timer = now;
    else if (!c.installation->installation) c.bootstrap_timer = now;
    worker_publish_identity(c);
    std::lock_guard lock(shared.state_lock);
    ++shared.state.change_counter;
    c.pending_change_bits |= kChangeStartupState;
  }
  while (!c.exit) {
    bool stopping = false;
    {
      std::lock_guard lock(shared.state_lock);
      shared.state.wake = false;
      stopping = shared.state.stopping;
      shared.state.delivery_requested = false;
      shared.state.foreground_request = false;
    }
    if (stopping) break;

    worker_step(c);
    if (c.exit) break;

    const std::uint32_t bits = std::exchange(c.pending_change_bits, 0);
    constexpr std::array<std::pair<std::uint32_t, ChangeKind>, 4> kKinds{{
        {kChangeStartupState, ChangeKind::startup_state},
        {kChangeReferralStatus, ChangeKind::referral_status},
        {kChangeSafeRoutes, ChangeKind::safe_routes},
        {kChangeAttributionTouch, ChangeKind::attribution_touch},
    }};
    for (const auto& [bit, kind] : kKinds) {
      if ((bits & bit) != 0) shared.notify_change(kind);
    }

    const std::uint64_t now = monotonic_ms(c);
    const std::optional<std::uint64_t> next = earliest_timer(c);
    if (next && *next <= now) continue;
    std::unique_lock lock(shared.state_lock);
    const RuntimeState& s = shared.state;
    if (s.stopping || s.wake || s.delivery_requested || s.foreground_request) continue;
    const std::uint64_t wait_ms = next ? std::min(*next - now, kLongestSleepMs) : kLongestSleepMs;
    shared.wake_condition.wait_for(lock, std::chrono::milliseconds(wait_ms));
  }
  end_worker(c);
}

}  // namespace mivo
