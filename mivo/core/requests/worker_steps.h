// The worker's exchanges with the attribution back end that bring an
// installation to life and keep it current: the bootstrap (registering the
// installation key and obtaining the installation record), the configuration
// fetch (a conditional GET of the SDK configuration into its cache) and the
// separate registration of the privacy support code. Each runs on the worker
// thread when its timer is due, holds no lock during its exchange and leaves
// its effects on the worker context, the shared state and the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mivo/core/host/document_store.h"
#include "mivo/core/requests/signed_request.h"
#include "mivo/core/runtime/worker.h"

namespace mivo {

// What the steps need besides the worker context.
struct RequestStepParts {
  // The store that holds the configuration cache.
  std::shared_ptr<const DocumentStore> store;
  // Whether a configuration switched referrals off and the referral workflow
  // still has to be discarded; none: never.
  std::function<bool(const WorkerContext&)> referral_discard_owed;
};

// The steps' own state across passes.
struct RequestStepState {
  // A "credential_revoked" answer to the bootstrap was acted on once.
  bool revocation_handled = false;
  // Consecutive failed registrations of the privacy support code.
  std::uint32_t registration_attempts = 0;
  // The installation and root whose cache was installed in the worker; the
  // first fetch step for another one only installs its cache.
  std::optional<std::string> cache_installed_for;
};

// The request sender over the worker's host, with the installation ID once
// bootstrapped and the given key.
RequestSender worker_request_sender(WorkerContext& context, const InstallationKey* key);

void run_bootstrap(WorkerContext& context, RequestStepState& state);
void run_config_fetch(WorkerContext& context, RequestStepState& state, const RequestStepParts& parts);
void register_privacy_support_code(WorkerContext& context, RequestStepState& state);

// Fills the worker's bootstrap, configuration fetch and privacy code
// registration seams with these steps, sharing one step state.
void install_request_steps(WorkerSeams& seams, RequestStepParts parts);

}  // namespace mivo
