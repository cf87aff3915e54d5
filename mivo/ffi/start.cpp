/*
 * Turns a C options record into a running runtime and a handle, returning a status code at the
 * first step that fails. Control runs straight down: refuse reentrant calls, check the raw fields,
 * copy them into runtime options, validate those, build the host through the factory, compose the
 * worker's parts around that host, start the runtime and register it. The out handle is written
 * last, so a failed start leaves the caller's variable as it was. The entry point that demands a
 * transport checks that record first and then joins the same path.
 */
#include "mivo/ffi/start.h"

#include "mivo/core/requests/worker_steps.h"
#include "mivo/core/runtime/events/event_steps.h"
#include "mivo/core/runtime/paid/paid_step.h"
#include "mivo/core/runtime/referrals/referral_commands.h"
#include "mivo/core/runtime/referrals/referral_sync.h"
#include "mivo/core/runtime/runtime.h"
#include "mivo/core/text/utf8.h"
#include "mivo/ffi/callback_transport.h"
#include "mivo/ffi/change_trampoline.h"
#include "mivo/ffi/handle_registry.h"
#include "mivo/ffi/reentrancy_guard.h"
#include "mivo/ffi/status.h"
#include "mivo/windows/openssl_crypto.h"

namespace mivo::ffi {
namespace {

// The worker's steps that talk to the back end (bootstrap, configuration
// fetch, privacy code registration); the store is the host's.
WorkerParts worker_parts() {
  // The referral commands go in first because installing them yields the state that the request
  // steps need.
  WorkerParts parts;
  // A configuration that turns referrals back on waits while a discard of
  // the referral workflow is still owed.
  const std::shared_ptr<const ReferralCommandState> referrals = install_referral_command_steps(parts.seams);
  // The lambda shares ownership of the referral state and reads discard_owed at each call, so it
  // sees later changes and not a value frozen at start.
  install_request_steps(parts.seams, RequestStepParts{
                                         .referral_discard_owed = [referrals](const WorkerContext&) {
                                           return referrals->discard_owed;
                                         }});
  install_referral_sync_steps(parts.seams);
  return parts;
}

bool text_ok(const char* text) { return text != nullptr && utf8_valid(text); }

}  // namespace

// A null transport is allowed and gives the host no callback transport. A non-null one is used as
// it stands; its size and send pointer are checked in start_with_transport.
std::int32_t start_from_c_options(const cOptions* options, const cTransport* transport, mivo_handle* out_handle,
                                  const HostFactory& build_host, const WorkerPartsEdit& edit_parts) {
  if (t_in_host_callback) return MIVO_REENTRANT;
  // The size must match exactly, and it is tested before the other fields are read, since a record
  // of another size may lay them out differently.
  if (options == nullptr || out_handle == nullptr || options->structSize != sizeof(cOptions)) {
    return MIVO_INVALID_ARGUMENT;
  }
  // Only flag bit 0 is defined, so 2 or 3 is refused. The environment range also keeps the enum
  // cast below within its three values.
  if (options->flags > 1 || options->environment < 1 || options->environment > 3 || options->keyScope < 1 ||
      options->keyScope > 2) {
    return MIVO_INVALID_ARGUMENT;
  }
  for (const char* text : {options->serverOrigin, options->appKey, options->appID, options->appVersion, options->dataDir}) {
    if (!text_ok(text)) return MIVO_INVALID_ARGUMENT;
  }
  // Optional texts may be null, which text_ok would refuse, so they are checked apart from the
  // required ones.
  if ((options->startupEvidenceJSON != nullptr && !utf8_valid(options->startupEvidenceJSON)) ||
      (options->initialCustomerUserID != nullptr && !utf8_valid(options->initialCustomerUserID))) {
    return MIVO_INVALID_ARGUMENT;
  }
  // The C environment counts from 1 and the enum from 0: 3 becomes 2, which is production.
  RuntimeOptions runtime_options{
      .server_origin = options->serverOrigin,
      .app_key = options->appKey,
      .app_id = options->appID,
      .app_version = options->appVersion,
      .startup_evidence = std::nullopt,
      .initial_customer_user_id = std::nullopt,
      .allow_insecure_loopback = (options->flags & MIVO_FLAG_ALLOW_INSECURE_LOOPBACK) != 0,
      .environment = static_cast<SdkEnvironment>(options->environment - 1),
  };
  if (options->startupEvidenceJSON != nullptr) {
    // Evidence that does not parse fails the start; it is not dropped silently.
    Checked<StartupEvidence> evidence = parse_startup_evidence(options->startupEvidenceJSON);
    if (!evidence) return MIVO_INVALID_ARGUMENT;
    runtime_options.startup_evidence = std::move(*evidence);
  }
  if (options->initialCustomerUserID != nullptr) runtime_options.initial_customer_user_id = options->initialCustomerUserID;
  // Validation runs before the factory, so refused options never reach the host layer. Its
  // normalized origin is what the host receives below.
  Checked<ValidatedOptions, SdkError> validated = validate_options(runtime_options, *windows::builtin_host_crypto());
  if (!validated) return MIVO_INVALID_ARGUMENT;

  // The flag stays null without a transport; otherwise the callback transport and the registered
  // handle share it.
  TransportClosedFlag closed;
  std::shared_ptr<RawHttpTransport> callback;
  if (transport != nullptr) {
    closed = std::make_shared<std::atomic<bool>>(false);
    callback = std::make_shared<CallbackTransport>(transport->send, transport->userData, closed);
  }
  Checked<RuntimeHost, windows::HostFailure> host = build_host(windows::WindowsHostOptions{
      .host_transport = std::move(callback),
      .data_directory = options->dataDir,
      .app_key = options->appKey,
      .environment = runtime_options.environment,
      .machine_scope = options->keyScope == 2,
      .allow_insecure_loopback = runtime_options.allow_insecure_loopback,
      .server_origin = validated->server_origin,
  });
  if (!host) return status_of(host.failure());

  // An identity that can reset itself serves the worker's resets too. It is
  // not shared: the worker's host record owns it and outlives the worker's
  // use of the resets.
  WorkerParts parts = worker_parts();
  // The queue sits at the host's canonical path, the one the identity's resets
  // clear; a host a test composes without a data directory of its own keeps
  // it in the folder as given.
  install_event_steps(parts.seams,
                      EventStepParts{.queue_path = host->resources ? windows::windows_host_resources(*host).queue_path
                                                                   : queue_file_path(options->dataDir)});
  // The platform test and the overrides are read here because the host and the runtime options are
  // moved into runtime_start below.
  install_paid_steps(parts.seams, PaidStepParts{.host_offers_platform = host->platform != nullptr,
                                                .startup_overrides = runtime_options.startup_evidence
                                                                         ? runtime_options.startup_evidence->paid_overrides
                                                                         : std::nullopt,
                                                .environment = runtime_options.environment,
                                                .post_health = [](WorkerContext& c, const std::string& tpm_failure) {
                                                  events_post_health(c, std::nullopt, tpm_failure);
                                                }});
  if (auto* resets = dynamic_cast<IdentityResets*>(host->identity.get())) {
    // Aliasing an empty owner gives a non-null pointer that deletes nothing. Moving the host later
    // hands over the identity without relocating it, so the pointer stays valid.
    parts.resets = std::shared_ptr<IdentityResets>(std::shared_ptr<void>(), resets);
  }
  if (edit_parts) edit_parts(parts);

  std::unique_ptr<ChangeNotifier> notifier;
  if (options->onChange != nullptr) notifier = std::make_unique<HostChangeTrampoline>(options->onChange, options->userData);
  Checked<std::shared_ptr<Runtime>, SdkError> runtime =
      runtime_start(std::move(runtime_options), std::move(*host), std::move(notifier), std::move(parts));
  if (!runtime) return status_of(runtime.failure());
  *out_handle = static_cast<mivo_handle>(
      HandleRegistry::instance().register_runtime({std::move(*runtime), std::move(closed)}));
  return MIVO_OK;
}

std::int32_t start_with_transport(const cOptions* options, const cTransport* transport, mivo_handle* out_handle,
                                  const HostFactory& build_host, const WorkerPartsEdit& edit_parts) {
  // Repeated ahead of the transport checks so that a reentrant call with a bad transport still
  // gets MIVO_REENTRANT.
  if (t_in_host_callback) return MIVO_REENTRANT;
  if (transport == nullptr || transport->structSize != sizeof(cTransport) || transport->send == nullptr) {
    return MIVO_INVALID_ARGUMENT;
  }
  return start_from_c_options(options, transport, out_handle, build_host, edit_parts);
}

}  // namespace mivo::ffi
