// A started runtime: the shared state, the worker thread that serves it, and
// the start and bounded shutdown that create and end them. The worker is a
// pthread ("mivo-worker", 2 MiB stack) so that a shutdown that runs out of time
// can let it go and it finishes on its own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>

#include "mivo/core/runtime/change_notifier.h"
#include "mivo/core/runtime/host_interfaces.h"
#include "mivo/core/runtime/runtime_options.h"
#include "mivo/core/runtime/runtime_shared.h"
#include "mivo/core/runtime/sdk_error.h"
#include "mivo/core/runtime/worker.h"

namespace mivo {

class Runtime {
 public:
  Runtime(std::shared_ptr<RuntimeShared> shared, pthread_t worker) : shared_(std::move(shared)), worker_(worker) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // The last reference: a runtime that was never shut down is told to stop and
  // its worker let go; the worker ends on its own.
  ~Runtime();

  RuntimeShared& shared() { return *shared_; }

 private:
  friend Checked<void, SdkError> runtime_shutdown(Runtime& runtime, std::chrono::nanoseconds timeout);
  std::optional<pthread_t> take_worker();

  std::shared_ptr<RuntimeShared> shared_;
  std::mutex join_lock_;
  std::optional<pthread_t> worker_;
};

inline constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;

using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// What the worker is built with besides the host: the other subsystems' work,
// the identity resets and (for tests) the thread creation.
struct WorkerParts {
  WorkerSeams seams;
  std::shared_ptr<IdentityResets> resets;
  ThreadCreate create_thread = nullptr;
  norvale::Clock* wait_clock = nullptr;
};

// Validates the options with the host's crypto, loads the identity, builds the
// shared state and starts the worker. Nothing is published or notified here.
Checked<std::shared_ptr<Runtime>, SdkError> runtime_start(RuntimeOptions options, RuntimeHost host,
                                                          std::unique_ptr<ChangeNotifier> notifier,
                                                          WorkerParts parts = {});

// Stops the runtime within `timeout`: ok, `shutdown` when it was already
// stopping, `timeout` when the worker did not end in time and was let go.
Checked<void, SdkError> runtime_shutdown(Runtime& runtime, std::chrono::nanoseconds timeout);

// The startup state view; `shutdown` while stopping, or the fatal error.
Checked<std::string, SdkError> runtime_get_startup_state(Runtime& runtime);

}  // namespace mivo
