#include "mivo/core/runtime/runtime.h"

#include <exception>

#include "mivo/core/runtime/commands.h"
#include "mivo/core/runtime/views.h"
#include "mivo/core/runtime/worker.h"

namespace mivo {
namespace {

// The thread entry: runs the worker inside a catch-all (no exception may leave a
// thread) and frees the context, and with it the worker's share of the state.
void* worker_thread_entry(void* argument) {
  std::unique_ptr<WorkerContext> context(static_cast<WorkerContext*>(argument));
  pthread_setname_np(pthread_self(), "mivo-worker");
  try {
    run_worker(*context);
  } catch (...) {
    // An internal failure ends the worker; shutdown still sees it end.
    std::shared_ptr<RuntimeShared> shared = context->shared;
    try {
      context.reset();
    } catch (...) {
    }
    {
      std::lock_guard lock(shared->exit_lock);
      shared->exited = true;
    }
    shared->exit_condition.notify_all();
  }
  return nullptr;
}

SdkError identity_error(const IdentityFailure& failure) {
  switch (failure.kind) {
    case IdentityFailureKind::newer_schema: return SdkError::of(SdkErrorKind::newer_schema);
    case IdentityFailureKind::storage: return SdkError::of(SdkErrorKind::storage);
    case IdentityFailureKind::key_unavailable:
    case IdentityFailureKind::secret_unavailable: return SdkError::of(SdkErrorKind::key);
    case IdentityFailureKind::invalid: break;
  }
  return SdkError::invalid_argument(failure.message);
}

}  // namespace

Runtime::~Runtime() {
  try {
    bool stop = false;
    {
      std::lock_guard lock(shared_->state_lock);
      stop = !shared_->state.stopping;
      shared_->state.stopping = true;
    }
    if (stop) {
      shared_->clear_change_notifier();
      std::unique_lock lock(shared_->state_lock);
      shared_->wake_worker(lock);
    }
    if (std::optional<pthread_t> worker = take_worker()) pthread_detach(*worker);
  } catch (...) {
  }
}

std::optional<pthread_t> Runtime::take_worker() {
  std::lock_guard lock(join_lock_);
  return std::exchange(worker_, std::nullopt);
}

Checked<std::shared_ptr<Runtime>, SdkError> runtime_start(RuntimeOptions options, RuntimeHost host,
                                                          std::unique_ptr<ChangeNotifier> notifier,
                                                          WorkerParts parts) {
  Checked<ValidatedOptions, SdkError> settings = validate_options(options, *host.crypto);
  if (!settings) return settings.failure();
  Checked<InstallationState, IdentityFailure> loaded = host.identity->load_local_state();
  if (!loaded) return identity_error(loaded.failure());

  auto shared = std::make_shared<RuntimeShared>(host.clock, host.crypto, std::move(notifier));
  shared->wait_clock = parts.wait_clock;
  {
    IdentityView& view = shared->state.identity;
    view.key_thumbprint = loaded->key_thumbprint;
    view.root_reset_reason = loaded->root_reset_reason;
    view.activated_at = loaded->activated_at;
    if (loaded->installation) {
      view.installation_id = loaded->installation->installation_id;
      view.personal_link = loaded->installation->personal_link;
      view.referral_code = loaded->installation->referral_code;
    }
    shared->state.privacy_support_code = loaded->privacy_support_code;
  }
  auto context = std::make_unique<WorkerContext>();
  context->shared = shared;
  context->host = std::move(host);
  context->settings = std::move(*settings);
  context->installation = std::move(*loaded);
  context->pending_evidence = std::move(options.startup_evidence);
  context->seams = std::move(parts.seams);
  context->resets = std::move(parts.resets);
  if (options.initial_customer_user_id) {
    context->customer_user_id = options.initial_customer_user_id;
    context->customer_user_unwritten = true;
    shared->state.customer_user_id = options.initial_customer_user_id;
  }

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return SdkError::of(SdkErrorKind::internal);
  pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  pthread_t thread;
  const ThreadCreate create = parts.create_thread ? parts.create_thread : ThreadCreate(&pthread_create);
  const int created = create(&thread, &attributes, worker_thread_entry, context.get());
  pthread_attr_destroy(&attributes);
  if (created != 0) return SdkError::of(SdkErrorKind::internal);
  context.release();  // the thread owns it now
  return std::make_shared<Runtime>(std::move(shared), thread);
}

Checked<void, SdkError> runtime_shutdown(Runtime& runtime, std::chrono::nanoseconds timeout) {
  RuntimeShared& shared = *runtime.shared_;
  {
    std::lock_guard lock(shared.state_lock);
    if (shared.state.stopping) return SdkError::of(SdkErrorKind::shutdown);
    shared.state.stopping = true;
    std::deque<QueuedCommand>& queue = shared.state.commands;
    for (auto it = queue.begin(); it != queue.end();) {
      if (!is_referral_command(it->kind)) {
        ++it;
        continue;
      }
      complete_optional_waiter(it->waiter, SdkError::of(SdkErrorKind::shutdown));
      it = queue.erase(it);
    }
  }
  shared.clear_change_notifier();
  {
    std::unique_lock lock(shared.state_lock);
    shared.wake_worker(lock);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = false;
  {
    std::unique_lock lock(shared.exit_lock);
    ended = shared.exit_condition.wait_until(lock, deadline, [&] { return shared.exited; });
  }
  std::optional<pthread_t> worker = runtime.take_worker();
  if (ended) {
    if (worker) pthread_join(*worker, nullptr);
    return {};
  }
  if (worker) pthread_detach(*worker);
  return SdkError::of(SdkErrorKind::timeout);
}

Checked<std::string, SdkError> runtime_get_startup_state(Runtime& runtime) {
  RuntimeShared& shared = runtime.shared();
  std::lock_guard lock(shared.state_lock);
  if (shared.state.stopping) return SdkError::of(SdkErrorKind::shutdown);
  if (shared.state.fatal_error) return *shared.state.fatal_error;
  return snapshot_startup_state(shared.state);
}

Checked<void, SdkError> runtime_not_yet_available(Runtime& runtime) {
  RuntimeShared& shared = runtime.shared();
  std::lock_guard lock(shared.state_lock);
  if (shared.state.stopping) return SdkError::of(SdkErrorKind::shutdown);
  if (shared.state.fatal_error) return *shared.state.fatal_error;
  return SdkError::not_ready(Failure{"this operation is not available yet"});
}

}  // namespace mivo
