// One installation of the library for end-to-end tests: in-memory documents
// and keys, the scripted back end with its event routes, a queue folder and
// the fake clock every wait of the worker runs on. A runtime is started over
// them through the library's own steps (more can be added) and given a handle
// of the C interface; what outlives one runtime stays for the next.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "mivo/core/events/testing/queue_files.h"
#include "mivo/core/events/upload/testing/event_batch_endpoint.h"
#include "mivo/core/requests/worker_steps.h"
#include "mivo/core/runtime/events/event_steps.h"
#include "mivo/core/runtime/runtime.h"
#include "mivo/ffi/handle_registry.h"
#include "mivo/testing/host_doubles.h"
#include "mivo/windows/stored_identity.h"
#include "mivo_v1.h"

namespace mivo::testing {

struct LibraryInstallation {
  explicit LibraryInstallation(std::uint64_t crypto_seed)
      : crypto(std::make_shared<SeededCrypto>(crypto_seed)) {
    backend.set_activated_at("2026-01-01T00:00:00Z");
  }

  // Starts a runtime with the request and event steps plus what `add_steps`
  // installs; `before_handle` sees it before the handle is made. 0 when the
  // start failed.
  mivo_handle start(const std::function<void(WorkerParts&)>& add_steps = {},
                    const std::function<void(Runtime&)>& before_handle = {}) {
    RuntimeHost host;
    host.crypto = crypto;
    host.clock = std::make_shared<FakeTimeHostClock>(fake);
    host.store = store;
    host.transport = backend.checked_transport();
    const std::string queue_path = queue_file_path(dir.path());
    host.identity = std::make_unique<windows::StoredIdentity>(
        windows::IdentityServices{.store = store, .keys = keys, .protector = protector, .crypto = crypto,
                                  .queue_path = queue_path, .remove_queue_files = nullptr},
        backend.origin());
    WorkerParts parts;
    parts.wait_clock = &fake;
    install_request_steps(parts.seams, RequestStepParts{.store = store});
    install_event_steps(parts.seams, EventStepParts{.queue_path = queue_path});
    if (add_steps) add_steps(parts);
    RuntimeOptions options{.server_origin = backend.origin(), .app_key = "pk_test_0123456789",
                           .app_id = "com.norvale.app", .app_version = "2.4.0",
                           .environment = SdkEnvironment::production};
    auto started = runtime_start(std::move(options), std::move(host), nullptr, std::move(parts));
    if (!started.ok()) return 0;
    runtime = *started;
    if (before_handle) before_handle(*runtime);
    return ffi::HandleRegistry::instance().register_runtime({runtime, nullptr});
  }

  // Lets the worker run until `done` holds, moving time a minute whenever it
  // is parked; false when it never did within the given number of minutes.
  template <class Done>
  bool run_until(Done&& done, int minutes = 5) {
    return run_worker_until(fake, done, minutes, 20'000);
  }

  norvale::FakeClock fake;
  TempDir dir;
  std::shared_ptr<MemoryDocumentStore> store = std::make_shared<MemoryDocumentStore>();
  std::shared_ptr<MemoryKeyProvider> keys = std::make_shared<MemoryKeyProvider>();
  std::shared_ptr<EntropyBoundProtector> protector = std::make_shared<EntropyBoundProtector>();
  std::shared_ptr<SeededCrypto> crypto;
  ScriptedBackend backend{"com.norvale.app"};
  EventBatchEndpoint endpoint{backend};
  std::shared_ptr<Runtime> runtime;
};

}  // namespace mivo::testing
