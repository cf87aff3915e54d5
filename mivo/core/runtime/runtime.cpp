/*
 * Brings a runtime up and takes it down. Starting validates the options, loads the local identity,
 * settles the customer user ID against its stored document, fills the shared state and only then
 * creates the worker thread, which takes ownership of the context. The runtime object and the
 * worker each hold a share of that state, so either may outlive the other. Shutdown and
 * destruction both mark the state as stopping, clear the notifier and wake the worker; shutdown
 * also waits a bounded time for the worker to end, while destruction never waits.
 */
#include "mivo/core/runtime/runtime.h"

#include <exception>

#include "mivo/core/identity/documents.h"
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
    // The context goes before `exited` is set, so a shutdown that sees the flag on this path also
    // finds the host objects released. The local copy of `shared` keeps the lock and condition
    // alive past the context that held them.
    try {
      context.reset();
    } catch (...) {
    }
    {
      // Set under the lock the waiter holds while testing the flag; otherwise the notification
      // could fall between its test and its sleep and be lost.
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
  // Only an invalid identity carries its message to the caller; the other kinds are reduced to an
  // error kind, with both unavailable kinds becoming `key`.
  return SdkError::invalid_argument(failure.message);
}

// Resets whose new identity keeps no customer user ID of the old one.
bool reset_drops_customer_user(const std::optional<RootResetReason>& reason) {
  // A missing reason counts as dropping: a document bound to another identity, with no reset to
  // explain it, is not carried over.
  return !reason || *reason == RootResetReason::server_origin_changed || *reason == RootResetReason::local_reset ||
         *reason == RootResetReason::privacy_deletion;
}

// The customer user ID at start: the stored one when it belongs to the loaded
// identity or survives its reset, replaced by the options' one; the document
// is written anew for the identity whenever an ID results.
Checked<std::optional<std::string>, SdkError> reconcile_customer_user(const DocumentStore& store,
                                                                      const InstallationState& identity,
                                                                      const std::optional<std::string>& initial) {
  std::optional<std::string> id;
  DocumentRead<CustomerUserDocument> read = customer_user_read(store);
  switch (read.outcome) {
    case DocumentReadOutcome::storage: return SdkError::of(SdkErrorKind::storage);
    case DocumentReadOutcome::newer: return SdkError::of(SdkErrorKind::newer_schema);
    case DocumentReadOutcome::corrupt:
      // A corrupt document is treated like an absent one once it is removed; start fails only if
      // the removal does.
      if (!store.remove(kCustomerUserDocumentName)) return SdkError::of(SdkErrorKind::storage);
      break;
    case DocumentReadOutcome::absent: break;
    case DocumentReadOutcome::present: {
      const CustomerUserDocument& stored = *read.document;
      const bool same_identity = stored.bootstrap_generation == identity.bootstrap_generation &&
                                 stored.key_thumbprint == identity.key_thumbprint;
      // Generation and thumbprint must both match. For example, a document with the same
      // thumbprint but another generation is kept only if the reset reason is one that preserves
      // the ID.
      if (same_identity || !reset_drops_customer_user(identity.root_reset_reason)) {
        id = stored.customer_user_id;
      } else if (!store.remove(kCustomerUserDocumentName)) {
        return SdkError::of(SdkErrorKind::storage);
      }
      break;
    }
  }
  // The options' ID wins even over a stored ID that was kept: stored "u1" with initial "u2" gives
  // "u2". Without an initial ID the stored one stays.
  if (initial) id = initial;
  if (id) {
    // Writing the current generation and thumbprint makes the next start match by identity,
    // whatever reset reason is still recorded.
    const CustomerUserDocument document{.schema_version = 1,
                                        .customer_user_id = *id,
                                        .bootstrap_generation = identity.bootstrap_generation,
                                        .key_thumbprint = identity.key_thumbprint};
    if (!customer_user_write(store, document)) return SdkError::of(SdkErrorKind::storage);
  }
  return id;
}

}  // namespace

// Does nothing about stopping if a shutdown has already marked the state. A worker handle still
// held is detached, not joined, so destruction does not block; the catch-all keeps exceptions from
// leaving the destructor.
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

// Hands the thread handle to one caller only and leaves it empty for later ones, since joining or
// detaching the same thread twice is undefined.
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

  // Without a store the worker writes the options' ID through its seam.
  std::optional<std::string> customer_user_id = options.initial_customer_user_id;
  if (host.store) {
    Checked<std::optional<std::string>, SdkError> reconciled =
        reconcile_customer_user(*host.store, *loaded, options.initial_customer_user_id);
    if (!reconciled) return reconciled.failure();
    customer_user_id = std::move(*reconciled);
  }

  auto shared = std::make_shared<RuntimeShared>(host.clock, host.crypto, std::move(notifier));
  shared->wait_clock = parts.wait_clock;
  {
    // Filled without `state_lock`, because the worker that will share this state does not exist
    // yet.
    IdentityView& view = shared->state.identity;
    view.key_thumbprint = loaded->key_thumbprint;
    view.root_reset_reason = loaded->root_reset_reason;
    view.activated_at = loaded->activated_at;
    view.credential_protection = loaded->credential_protection;
    view.fraud_confidence = loaded->lower_confidence ? "lower" : "standard";
    view.sequence_reserved = loaded->sequence_reserved;
    if (loaded->installation) {
      view.installation_id = loaded->installation->installation_id;
      view.personal_link = loaded->installation->personal_link;
      view.referral_code = loaded->installation->referral_code;
    }
    shared->state.privacy_support_code = loaded->privacy_support_code;
    shared->state.privacy_code.protection = loaded->privacy_code_protection;
    shared->state.privacy_code.registered = loaded->privacy_code_registered;
    // What the installation's documents say of how it was acquired.
    if (host.store) shared->state.attribution_touch = load_bound_attribution(*host.store, *loaded);
  }
  auto context = std::make_unique<WorkerContext>();
  context->shared = shared;
  context->host = std::move(host);
  context->settings = std::move(*settings);
  context->installation = std::move(*loaded);
  context->pending_evidence = std::move(options.startup_evidence);
  context->seams = std::move(parts.seams);
  context->resets = std::move(parts.resets);
  if (customer_user_id) {
    context->customer_user_id = customer_user_id;
    // With a store, the reconciliation above has already written the document, so the worker is
    // left to write it only when there is none.
    context->customer_user_unwritten = !context->host.store;
    shared->state.customer_user_id = customer_user_id;
  }
  {
    EventVersionContext& versions = shared->state.event_versions;
    versions.app_version = context->settings.app_version;
    versions.sdk_version = std::string(kSdkVersion);
    versions.customer_user_id = customer_user_id;
    // Zero leaves the version unset, and the test also keeps a negative number from turning into a
    // huge one in the unsigned cast.
    if (context->installation->installation && context->installation->installation->policy_version > 0)
      versions.policy_version = static_cast<std::uint64_t>(context->installation->installation->policy_version);
  }

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return SdkError::of(SdkErrorKind::internal);
  pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  pthread_t thread;
  const ThreadCreate create = parts.create_thread ? parts.create_thread : ThreadCreate(&pthread_create);
  const int created = create(&thread, &attributes, worker_thread_entry, context.get());
  pthread_attr_destroy(&attributes);
  // The context is still owned here, so a failed creation frees it on return.
  if (created != 0) return SdkError::of(SdkErrorKind::internal);
  // The worker may already have finished and freed the context by now; `release` only gives up the
  // pointer and never reads through it.
  context.release();  // the thread owns it now
  return std::make_shared<Runtime>(std::move(shared), thread);
}

// Only the first caller stops the worker and waits; once the state is stopping, further calls
// return a shutdown error at once, even after a timeout.
Checked<void, SdkError> runtime_shutdown(Runtime& runtime, std::chrono::nanoseconds timeout) {
  RuntimeShared& shared = *runtime.shared_;
  {
    std::lock_guard lock(shared.state_lock);
    if (shared.state.stopping) return SdkError::of(SdkErrorKind::shutdown);
    shared.state.stopping = true;
    std::deque<QueuedCommand>& queue = shared.state.commands;
    // Queued referral commands are answered with a shutdown error and removed, so their waiters
    // need not wait for the worker; other commands stay queued in order. A queue of referral,
    // other, referral is left with just the other.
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
  bool ended = false;
  {
    std::unique_lock lock(shared.exit_lock);
    ended = wait_on_clock(shared.wait_clock, shared.exit_condition, lock, timeout, [&] { return shared.exited; });
  }
  std::optional<pthread_t> worker = runtime.take_worker();
  if (ended) {
    // The worker has already reported its end, so the join only waits for the thread's last steps.
    if (worker) pthread_join(*worker, nullptr);
    return {};
  }
  // After a timeout the worker runs on by itself with its own context and share of the state, and
  // its handle is given up, so it can no longer be joined.
  if (worker) pthread_detach(*worker);
  return SdkError::of(SdkErrorKind::timeout);
}

Checked<std::string, SdkError> runtime_get_startup_state(Runtime& runtime) {
  return runtime_get_startup_state(runtime.shared());
}

}  // namespace mivo
