// A runtime started over the scripted back end for the runtime's own tests:
// in-memory documents and keys, the host's stored identity (which also makes
// the new roots of a reset, as in the library's start) and the library's
// request steps, so the installation ID, the configuration and its modules are
// published by the real bootstrap and configuration exchanges. A test adds its
// own seams for the work it looks at; the host clock and every wait of the
// worker run on one fake clock. No event queue: the event steps are not
// installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "mivo/core/requests/worker_steps.h"
#include "mivo/core/runtime/runtime.h"
#include "mivo/testing/backend/scripted_backend.h"
#include "mivo/testing/host_doubles.h"
#include "mivo/windows/stored_identity.h"

namespace mivo::testing {

struct BackedRuntime {
  explicit BackedRuntime(std::uint64_t crypto_seed) : crypto(std::make_shared<SeededCrypto>(crypto_seed)) {}

  // Starts a runtime with the request steps (over this installation's store,
  // with `requests`' other parts) added to `parts`; its start failure, if any.
  Checked<std::shared_ptr<Runtime>, SdkError> start(WorkerParts parts = {},
                                                     std::unique_ptr<ChangeNotifier> notifier = nullptr,
                                                     RequestStepParts requests = {}) {
    auto identity = std::make_unique<windows::StoredIdentity>(
        windows::IdentityServices{.store = store, .keys = keys, .protector = protector, .crypto = crypto,
                                  .queue_path = {}, .remove_queue_files = nullptr},
        backend.origin());
    // The worker's host record owns the identity and outlives its resets.
    parts.resets = std::shared_ptr<IdentityResets>(std::shared_ptr<void>(), identity.get());
    parts.wait_clock = &fake;
    requests.store = store;
    install_request_steps(parts.seams, std::move(requests));
    RuntimeHost host;
    host.crypto = crypto;
    host.clock = std::make_shared<FakeTimeHostClock>(fake);
    host.store = store;
    host.transport = backend.checked_transport();
    host.identity = std::move(identity);
    RuntimeOptions options{.server_origin = backend.origin(), .app_key = "pk_test_0123456789",
                           .app_id = "com.norvale.app", .app_version = "2.4.0",
                           .environment = SdkEnvironment::production};
    auto started = runtime_start(std::move(options), std::move(host), std::move(notifier), std::move(parts));
    if (started) runtime = *started;
    return started;
  }

  // Whether the referral commands' gate is open: the installation is
  // bootstrapped and a configuration with the referrals module is held.
  bool referrals_open() {
    std::lock_guard lock(runtime->shared().state_lock);
    const RuntimeState& s = runtime->shared().state;
    return s.identity.installation_id.has_value() && s.config_wall_deadline_ms.has_value() &&
           s.modules.sdk == SdkSwitch::on && s.modules.referrals;
  }

  // Lets the worker run until `done` holds while it is parked, moving time a
  // minute whenever it stays parked; false when it never did within the given
  // number of minutes.
  template <class Done>
  bool run_until(Done&& done, int minutes = 5) {
    return run_worker_until(fake, done, minutes, 1'000);
  }

  norvale::FakeClock fake;
  std::shared_ptr<MemoryDocumentStore> store = std::make_shared<MemoryDocumentStore>();
  std::shared_ptr<MemoryKeyProvider> keys = std::make_shared<MemoryKeyProvider>();
  std::shared_ptr<EntropyBoundProtector> protector = std::make_shared<EntropyBoundProtector>();
  std::shared_ptr<SeededCrypto> crypto;
  ScriptedBackend backend{"com.norvale.app"};
  std::shared_ptr<Runtime> runtime;
};

}  // namespace mivo::testing
