/*
 * Runs three exchanges with the back end: bootstrap, configuration fetch and privacy code
 * registration. A step clears its own timer first, returns early when it has nothing to do, sends
 * its request, and arms the timer again just on the paths that want another pass. A successful
 * bootstrap makes the configuration fetch due, and the first fetch step for a root takes in the
 * cache before a later one goes to the network. Errors are copied into the shared state under its
 * lock, which is not held across an exchange. The installed steps share one RequestStepState, so a
 * revocation flag, a retry count and the last root with an installed cache survive between passes.
 */
#include "mivo/core/requests/worker_steps.h"

#include <limits>
#include <string_view>
#include <variant>

#include "mivo/core/config/response.h"
#include "mivo/core/config/updates.h"
#include "mivo/core/identity/bootstrap_response.h"
#include "mivo/core/identity/privacy_code.h"
#include "mivo/core/saturating.h"
#include "mivo/core/wire/bootstrap/bootstrap_request.h"

namespace mivo {
namespace {

constexpr std::string_view kBootstrapPath = "/v1/installations/bootstrap";
constexpr std::string_view kSdkConfigPath = "/v1/sdk-config";
constexpr std::string_view kPrivacyCodePath = "/v1/installations/privacy-support-code";

std::uint64_t monotonic_ms(const WorkerContext& c) { return c.host.clock->now().monotonic_ms; }

// Stops at the maximum instead of wrapping. A wrap to 0 would bring back the shortest delay and
// make run_bootstrap take a retry for a first attempt.
void count_attempt(std::uint32_t& attempts) {
  if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
}

// Sets the startup state's last error code (none clears it) as one publication.
void publish_startup_error(WorkerContext& c, std::optional<std::string_view> word) {
  {
    std::lock_guard lock(c.shared->state_lock);
    c.shared->state.last_error_code = word ? std::optional<std::string>(std::string(*word)) : std::nullopt;
    // Raised under the same lock as the code, so a reader that holds the lock sees the new code
    // and the new count together.
    ++c.shared->state.change_counter;
  }
  // The pending bits belong to the worker context and not to the shared state, so they are set
  // after the lock is released.
  c.pending_change_bits |= kChangeStartupState;
}

// Replaces the last registration error; counted, but no change bit.
void record_registration_error(WorkerContext& c, std::optional<std::string_view> code, bool registered = false) {
  std::lock_guard lock(c.shared->state_lock);
  RuntimeState& s = c.shared->state;
  s.privacy_code.last_registration_error_code = code ? std::optional<std::string>(std::string(*code)) : std::nullopt;
  // The flag is only raised here. A call that leaves the argument at false keeps whatever value
  // was there and does not clear it.
  if (registered) s.privacy_code.registered = true;
  ++s.change_counter;
}

std::string_view identity_failure_word(IdentityFailureKind kind) {
  switch (kind) {
    case IdentityFailureKind::newer_schema: return "identity_newer_schema";
    case IdentityFailureKind::storage: return "identity_storage_failure";
    case IdentityFailureKind::key_unavailable: return "installation_key_unavailable";
    case IdentityFailureKind::secret_unavailable: return "secret_protection_unavailable";
    // Leaves the switch so that this kind and a value outside the enumeration share the final
    // word.
    case IdentityFailureKind::invalid: break;
  }
  return "identity_invalid";
}

// The result borrows the bytes, so the body has to outlive it and stay unchanged while it is read.
std::string_view body_text(const Bytes& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// The bootstrap answer's checks: its own rules, then the worker's (environment,
// key echo, personal link). Any miss is an unusable answer.
std::optional<BootstrapResponse> accepted_bootstrap_answer(const WorkerContext& c, const HttpResponse& response) {
  Checked<BootstrapResponse> answer = check_bootstrap_identity(body_text(response.body));
  if (!answer) return std::nullopt;
  // Dereferences the installation without a test; run_bootstrap has already returned if there is
  // none.
  const BootstrapExpectation expected{c.settings.environment, c.installation->public_point};
  if (!bootstrap_response_consistent(*answer, expected, *c.host.crypto)) return std::nullopt;
  return std::move(*answer);
}

// Stores the accepted answer through the identity and decides what follows. Only a storage failure
// arms a retry; after another kind the timer stays clear, as run_bootstrap left it, and the
// attempt count is unchanged.
void apply_bootstrap_answer(WorkerContext& c, const BootstrapResponse& answer) {
  const std::uint64_t now = monotonic_ms(c);
  Checked<void, IdentityFailure> applied = c.host.identity->apply_bootstrap(*c.installation, answer);
  if (applied) {
    c.bootstrap_attempts = 0;
    // Due at once, because the fetch needs the installation record that was just applied.
    c.config_fetch_timer = now;
    worker_publish_identity(c);
    publish_startup_error(c, std::nullopt);
    return;
  }
  const IdentityFailureKind kind = applied.failure().kind;
  if (kind == IdentityFailureKind::storage) {
    // The delay is drawn from the count before it grows, so a first failure uses 0. Counting first
    // would skip the shortest delay.
    const std::uint64_t delay = worker_backoff_ms(c.bootstrap_attempts, worker_random_u64(*c.host.crypto));
    count_attempt(c.bootstrap_attempts);
    c.bootstrap_timer = saturating_add(now, delay);
  }
  publish_startup_error(c, identity_failure_word(kind));
}

// The privacy code document written with `registered` set, or the backoff.
void mark_registered(WorkerContext& c, RequestStepState& st, std::uint64_t now) {
  // Without an installation there is no document to mark. The count and the error are cleared, but
  // the shared registered flag is not raised.
  if (!c.installation) {
    st.registration_attempts = 0;
    record_registration_error(c, std::nullopt);
    worker_publish_identity(c);
    return;
  }
  Checked<void, IdentityFailure> marked = c.host.identity->mark_privacy_code_registered(*c.installation);
  if (marked) {
    st.registration_attempts = 0;
    record_registration_error(c, std::nullopt, true);
  } else {
    // The back end has accepted the code but the local mark is missing, so the whole registration,
    // request included, is repeated later. Unlike the bootstrap, this backs off after any kind of
    // identity failure.
    const std::uint64_t delay = worker_backoff_ms(st.registration_attempts, worker_random_u64(*c.host.crypto));
    count_attempt(st.registration_attempts);
    c.privacy_code_timer = saturating_add(now, delay);
    record_registration_error(c, identity_failure_word(marked.failure().kind));
  }
  worker_publish_identity(c);
}

// Status and code must both match: a 410 with the code "gone" is an ordinary rejection and does
// not touch the root.
bool is_revocation(const RequestFailure& f) { return !f.retryable && f.status == 410 && f.code == "credential_revoked"; }

// Needs both the installation and its record. The result goes to the cache load, the response
// check, the store and the revalidation, so they all judge by the same values.
SdkConfigBinding config_binding(const WorkerContext& c) {
  const InstallationState& s = *c.installation;
  const InstallationRecord& record = *s.installation;
  return SdkConfigBinding{.installation_id = record.installation_id,
                          .bootstrap_generation = s.bootstrap_generation,
                          .key_thumbprint = s.key_thumbprint,
                          .public_app_key_fingerprint = c.settings.app_key_fingerprint,
                          .product_family_id = record.product_family_id,
                          .app_variant_id = record.app_variant_id,
                          .environment = c.settings.environment,
                          .app_id = c.settings.app_id,
                          .server_origin = c.settings.server_origin};
}

FetchOutcome outcome_of(Checked<ConfigState, ConfigError> result) {
  if (result) return FetchOutcome{FetchOutcomeKind::new_state, {}, std::move(*result)};
  const ConfigOutcome mapped = config_error_outcome(result.failure());
  // The fallback for classes that are neither newer_schema nor retryable, such as one added later.
  FetchOutcomeKind kind = FetchOutcomeKind::recorded_failure;
  if (mapped.outcome_class == ConfigOutcomeClass::newer_schema) kind = FetchOutcomeKind::terminal;
  else if (mapped.outcome_class == ConfigOutcomeClass::retryable) kind = FetchOutcomeKind::retryable_failure;
  return FetchOutcome{kind, std::string(mapped.code), std::nullopt};
}

// Folds back end codes into a few words: a retryable 503 "unavailable" becomes "api_retryable" and
// a 400 "bad_request" becomes "api_rejected". The retryable flag is tested first and wins over the
// code.
FetchOutcome failure_outcome(const RequestFailure& f) {
  if (f.retryable) return FetchOutcome{FetchOutcomeKind::retryable_failure, "api_retryable", std::nullopt};
  if (f.code == "invalid_response") return FetchOutcome{FetchOutcomeKind::recorded_failure, "invalid_response", std::nullopt};
  return FetchOutcome{FetchOutcomeKind::recorded_failure, "api_rejected", std::nullopt};
}

}  // namespace

RequestSender worker_request_sender(WorkerContext& c, const InstallationKey* key) {
  // A view into the installation record. With the plain key pointer this means that the record
  // must stay in place and the caller must hold the key while the sender is in use.
  std::optional<std::string_view> id;
  if (c.installation && c.installation->installation) id = c.installation->installation->installation_id;
  return RequestSender{.crypto = *c.host.crypto,
                       .clock = *c.host.clock,
                       .transport = *c.host.transport,
                       .server_origin = c.settings.server_origin,
                       .installation_id = id,
                       .key = key};
}

void run_bootstrap(WorkerContext& c, RequestStepState& st) {
  c.bootstrap_timer.reset();
  if (!c.installation) return;
  // Stays 0 on a first attempt. On a retry the sequence is read before the exchange, so a customer
  // user ID set while the request runs lies above the floor if a revocation then resets the root.
  std::uint64_t customer_user_floor = 0;
  if (c.bootstrap_attempts != 0) {
    std::lock_guard lock(c.shared->state_lock);
    customer_user_floor = c.shared->state.customer_user_sequence;
  }

  const InstallationState& installation = *c.installation;
  // Holds unless an answer or a failure replaces it. A request that fails its check is never sent
  // and keeps this value, which counts as retryable, so it ends in the backoff below.
  RequestFailure failure = failure_from_text("client_error");
  Checked<BootstrapRequest> request = check_bootstrap_request(c.settings.app_key, c.settings.environment,
                                                              installation.public_point,
                                                              installation.bootstrap_generation);
  if (request) {
    if (!installation.privacy_support_code.empty()) request->privacy_support_code = installation.privacy_support_code;
    std::string body = write_bootstrap_request(*request);
    ApiRequest api = json_request_new(std::string(kBootstrapPath), body, {200, 201}, SigningMode::none);
    // The request to send has its own body by now, so this copy can be wiped before the exchange.
    // The text can hold the privacy support code, as can the member wiped next.
    wipe_secret(body);
    if (request->privacy_support_code) wipe_secret(*request->privacy_support_code);
    // The request is unsigned, so no key is handed over.
    SignedRequestResult result = build_signed_request(worker_request_sender(c, nullptr), api);
    wipe_secret(api.body);
    if (const auto* response = std::get_if<HttpResponse>(&result)) {
      if (std::optional<BootstrapResponse> answer = accepted_bootstrap_answer(c, *response)) {
        apply_bootstrap_answer(c, *answer);
        return;
      }
      // The status was accepted but the answer was not usable. The error is published below and no
      // retry is armed.
      failure = invalid_response_failure(response->status);
    } else if (auto* refused = std::get_if<RequestFailure>(&result)) {
      failure = std::move(*refused);
    }
  }

  const std::uint64_t now = monotonic_ms(c);
  // A revocation resets the root once per step state, and nothing here clears the flag. A second
  // one falls through to "bootstrap_rejected" with no timer, which stops an endless cycle of new
  // roots.
  if (is_revocation(failure) && !st.revocation_handled) {
    st.revocation_handled = true;
    (void)worker_reload_identity(c, RootResetReason::privacy_deletion, customer_user_floor);
    return;
  }
  if (failure.retryable) {
    const std::uint64_t delay = worker_backoff_ms(c.bootstrap_attempts, worker_random_u64(*c.host.crypto));
    count_attempt(c.bootstrap_attempts);
    c.bootstrap_timer = saturating_add(now, delay);
    std::string_view word = "bootstrap_retrying";
    if (failure.code == "network_error") word = "network_error";
    else if (failure.code == "network_timeout") word = "network_timeout";
    publish_startup_error(c, word);
  } else if (failure.code == "invalid_response") {
    publish_startup_error(c, "bootstrap_invalid_response");
  } else {
    publish_startup_error(c, "bootstrap_rejected");
  }
}

void register_privacy_support_code(WorkerContext& c, RequestStepState& st) {
  c.privacy_code_timer.reset();
  const std::uint64_t now = monotonic_ms(c);
  // The request needs the installation ID, so a code cannot be registered before the bootstrap.
  // The timer is already clear, so returning here leaves the step idle.
  if (!c.installation || !c.installation->installation || c.installation->privacy_code_registered) return;

  std::string body = privacy_code_write_json(c.installation->installation->installation_id,
                                             c.installation->privacy_support_code);
  // Each attempt is signed afresh (a new nonce and timestamp).
  const auto send = [&] {
    // Fetched anew for each attempt and held in a shared pointer, because the sender keeps just a
    // plain pointer. A null key ends as KeyUnavailable with no request sent.
    const std::shared_ptr<const InstallationKey> key = c.host.identity->installation_key();
    // Only 204 is accepted, so even a 200 comes back as a RequestFailure.
    ApiRequest api = json_request_new(std::string(kPrivacyCodePath), body, {204}, SigningMode::v1);
    SignedRequestResult result = build_signed_request(worker_request_sender(c, key.get()), api);
    wipe_secret(api.body);
    return result;
  };
  SignedRequestResult first = send();

  if (const auto* response = std::get_if<HttpResponse>(&first)) {
    if (response->body.empty()) mark_registered(c, st, now);
    else record_registration_error(c, "invalid_response");
  } else if (std::holds_alternative<KeyUnavailable>(first)) {
    (void)worker_reload_identity(c, RootResetReason::key_lost, std::nullopt);
  } else if (const RequestFailure& f = std::get<RequestFailure>(first); f.retryable) {
    const std::uint64_t delay = worker_backoff_ms(st.registration_attempts, worker_random_u64(*c.host.crypto));
    count_attempt(st.registration_attempts);
    c.privacy_code_timer = saturating_add(now, delay);
    record_registration_error(c, f.code);
  } else if (is_revocation(f)) {
    // The back end says the installation was deleted: confirm once before
    // giving up the root.
    SignedRequestResult second = send();
    // Two revocations in a row give up the root. A second answer of 204 with an empty body
    // registers the code after all, a lost key reloads the identity, and other results record
    // "credential_revoked" and keep the root without a retry.
    if (const auto* confirmed = std::get_if<HttpResponse>(&second)) {
      if (confirmed->body.empty()) mark_registered(c, st, now);
      else record_registration_error(c, "credential_revoked");
    } else if (std::holds_alternative<KeyUnavailable>(second)) {
      (void)worker_reload_identity(c, RootResetReason::key_lost, std::nullopt);
    } else if (is_revocation(std::get<RequestFailure>(second))) {
      (void)worker_reload_identity(c, RootResetReason::privacy_deletion, std::nullopt);
    } else {
      record_registration_error(c, "credential_revoked");
    }
  } else {
    record_registration_error(c, f.code);
  }
  // No branch above returns, so the wipe is reached whatever the answer was. An early return added
  // there would skip it.
  wipe_secret(body);
}

void run_config_fetch(WorkerContext& c, RequestStepState& st, const RequestStepParts& parts) {
  c.config_fetch_timer.reset();
  const std::shared_ptr<const DocumentStore> store = parts.store ? parts.store : c.host.store;
  if (c.config_terminal || !c.installation || !c.installation->installation || !store) return;
  const SdkConfigBinding binding = config_binding(c);
  // One reading, taken before the exchange, serves the load and the later store or revalidation.
  const ClockReading now = c.host.clock->now();
  const HostCrypto& crypto = *c.host.crypto;
  Checked<ConfigState, ConfigError> loaded = config_cache_load(*store, crypto, binding, now);
  if (!loaded) {
    // Any load failure other than a newer schema is treated as a storage failure and retried. In
    // both cases no request is sent.
    const bool newer = loaded.failure().kind == ConfigErrorKind::newer_schema;
    worker_apply_fetch_outcome(c, newer ? FetchOutcome{FetchOutcomeKind::terminal, "cache_newer_schema", std::nullopt}
                                        : FetchOutcome{FetchOutcomeKind::retryable_failure, "cache_storage_failure",
                                                       std::nullopt});
    return;
  }

  // The line breaks keep the parts apart: without them "a" and "bc" would give the same text as
  // "ab" and "c".
  const std::string root = binding.installation_id + '\n' + binding.bootstrap_generation + '\n' + binding.key_thumbprint;
  if (st.cache_installed_for != root) {
    // The first step for this installation only takes the cache in; the
    // fetch follows in the next pass.
    st.cache_installed_for = root;
    c.config.state = std::move(*loaded);
    worker_refresh_config_state(c);
    // Set after the refresh, so this due time is the one that stands.
    c.config_fetch_timer = now.monotonic_ms;
    return;
  }

  std::optional<std::string> etag;
  // Copied, because the loaded state is moved away below while the tag is still needed for the
  // response check.
  if (loaded->held) etag = loaded->held->record.etag;
  ApiRequest api;
  api.method = HttpMethod::get;
  api.path = std::string(kSdkConfigPath);
  api.query = "installation_id=" + binding.installation_id;
  api.signing = SigningMode::v1;
  api.accepted = {200, 304};
  if (etag) api.headers.push_back({"If-None-Match", *etag});
  const std::shared_ptr<const InstallationKey> key = c.host.identity->installation_key();
  SignedRequestResult result = build_signed_request(worker_request_sender(c, key.get()), api);

  // Put in place before the outcome is known, so a failed exchange leaves the cached configuration
  // in use.
  c.config.state = std::move(*loaded);
  FetchOutcome outcome;
  if (std::holds_alternative<KeyUnavailable>(result)) {
    outcome = FetchOutcome{FetchOutcomeKind::key_missing, {}, std::nullopt};
  } else if (const auto* failure = std::get_if<RequestFailure>(&result)) {
    outcome = failure_outcome(*failure);
  } else {
    const HttpResponse& response = std::get<HttpResponse>(result);
    const std::optional<std::string_view> cached = etag ? std::optional<std::string_view>(*etag) : std::nullopt;
    SdkConfigResponseCheck checked = check_sdk_config_response(crypto, response, binding, cached);
    if (const auto* fresh = std::get_if<SdkConfigFresh>(&checked)) {
      const bool discard_owed = parts.referral_discard_owed && parts.referral_discard_owed(c);
      const EffectiveModules modules = config_module_enabled(fresh->config);
      // While a discard is owed, a configuration that switches both modules on is neither stored
      // nor used, and the fetch is retried. One that keeps referrals off is taken as usual.
      if (discard_owed && modules.enabled(SdkModule::sdk) && modules.enabled(SdkModule::referrals)) {
        outcome = FetchOutcome{FetchOutcomeKind::retryable_failure, "referral_discard_owed", std::nullopt};
      } else {
        // The new state comes out of the store operation, so a configuration that could not be
        // stored does not take effect.
        outcome = outcome_of(config_cache_store(*store, crypto, binding, fresh->body, fresh->etag, now));
      }
    } else if (const auto* same = std::get_if<SdkConfigNotModified>(&checked)) {
      outcome = outcome_of(config_cache_revalidate(*store, crypto, binding, same->etag, now));
    } else {
      outcome = FetchOutcome{FetchOutcomeKind::recorded_failure, "invalid_response", std::nullopt};
    }
  }
  worker_apply_fetch_outcome(c, std::move(outcome));
}

void install_request_steps(WorkerSeams& seams, RequestStepParts parts) {
  // Held jointly by the three closures, so it lives as long as any of them. A second call makes a
  // separate state, with its own revocation flag and count.
  auto state = std::make_shared<RequestStepState>();
  auto shared_parts = std::make_shared<const RequestStepParts>(std::move(parts));
  seams.bootstrap = [state](WorkerContext& c) { run_bootstrap(c, *state); };
  seams.config_fetch = [state, shared_parts](WorkerContext& c) { run_config_fetch(c, *state, *shared_parts); };
  seams.register_privacy_code = [state](WorkerContext& c) { register_privacy_support_code(c, *state); };
}

}  // namespace mivo
