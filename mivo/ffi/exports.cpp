// The 32 exported functions of mivo_v1. Each checks its C arguments in the
// order the interface fixes (texts, properties, token and source before the
// reentrancy guard; out first in the views), then the guard and the handle,
// then runs one operation of the runtime and turns its result into a status.
// Every body runs inside a catch-all: no exception crosses the C boundary.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "mivo/core/json/event_properties.h"
#include "mivo/core/runtime/commands.h"
#include "mivo/core/runtime/runtime.h"
#include "mivo/core/runtime/startup_evidence.h"
#include "mivo/core/runtime/views.h"
#include "mivo/core/text/utf8.h"
#include "mivo/ffi/handle_registry.h"
#include "mivo/ffi/live_strings.h"
#include "mivo/ffi/reentrancy_guard.h"
#include "mivo/ffi/start.h"
#include "mivo/ffi/status.h"
#include "mivo/windows/installer_token.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/windows_host.h"
#include "mivo_v1.h"

// Gives a function default visibility, so it stays exported from the shared library even when the
// build hides symbols by default.
#define MIVO_EXPORT __attribute__((visibility("default")))

namespace mivo::ffi {
namespace {

// Passes the body's status through unchanged and turns anything thrown into MIVO_INTERNAL. The
// function is noexcept, so an exception that got past the catch would end the process instead of
// unwinding into C frames.
template <class Body>
std::int32_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return MIVO_INTERNAL;
  }
}

// Null is refused here, so a caller with an optional text must test for null before asking.
bool text_ok(const char* text) { return text != nullptr && utf8_valid(text); }

// Null means "no properties" and is accepted. Other text is decoded here only to see whether it
// decodes; event() decodes it again for the values.
bool properties_ok(const char* properties) {
  if (properties == nullptr) return true;
  return text_ok(properties) && json_decode_event_properties(properties).ok();
}

// Guard, then handle; the call holds its own reference to the runtime.
template <class Operation>
std::int32_t on_handle(mivo_handle handle, Operation&& operation) {
  // The flag is tested before the registry is touched, so a call made from inside a host callback
  // gets MIVO_REENTRANT even when its handle is unknown or already shut down.
  if (t_in_host_callback) return MIVO_REENTRANT;
  // The lookup copies the entry's shared_ptr and has released the registry lock by the time it
  // returns. A slow operation therefore does not hold up calls on other handles, and a shutdown
  // that erases the entry meanwhile cannot destroy the runtime under this call.
  HandleLookup found = HandleRegistry::instance().lookup(handle);
  if (found.status != 0) return found.status;
  return operation(*found.entry.runtime);
}

// A Checked tests true on success, so failure() is read only when there is one.
std::int32_t status_of_result(const Checked<void, SdkError>& result) {
  return result ? MIVO_OK : status_of(result.failure());
}

// Runs one command on the handle's runtime and turns its result into a status.
template <class Command>
std::int32_t command(mivo_handle handle, Command&& run) {
  return on_handle(handle, [&](Runtime& runtime) -> std::int32_t { return status_of_result(run(runtime.shared())); });
}

// Runs one view command; its text becomes a result text on success only.
template <class View>
std::int32_t view(mivo_handle handle, char** out, View&& build) {
  return on_handle(handle, [&](Runtime& runtime) -> std::int32_t {
    Checked<std::string, SdkError> text = build(runtime.shared());
    // On failure the function returns before writing, so *out keeps whatever the host had in it.
    if (!text) return status_of(text.failure());
    *out = live_string_register(*text);
    return MIVO_OK;
  });
}

// Whole seconds and the remainder are converted apart: 2500 becomes 2 s plus 500 * 1,000,000 ns.
// The remainder is at most 999, so its product stays below one second. Zero gives a wait of length
// zero, which is not the same as the nullopt the exports without a timeout pass.
std::chrono::nanoseconds milliseconds(std::uint32_t ms) {
  return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1'000'000ULL);
}

// Accepts a source by range, which works only while the MIVO_SOURCE constants between the two ends
// have no gaps. A new source outside that range would be refused here until the bounds are moved.
bool claim_ok(const char* token, std::uint32_t source) {
  return text_ok(token) && installer_token_form_valid(token) && source >= MIVO_SOURCE_INSTALLER_FILENAME &&
         source <= MIVO_SOURCE_SIGNATURE_TAG;
}

// Expects a source that claim_ok has accepted. The signature tag is the fallback after the switch,
// so an unchecked number would also come out as "signature_tag".
std::string_view source_text(std::uint32_t source) {
  switch (source) {
    case MIVO_SOURCE_INSTALLER_FILENAME: return "installer_filename";
    case MIVO_SOURCE_MARK_OF_THE_WEB: return "mark_of_the_web";
    case MIVO_SOURCE_LAUNCH_ARGUMENT: return "launch_argument";
    default: break;
  }
  return "signature_tag";
}

// Shared by both claim exports: nullopt comes from the one without a timeout, a duration from the
// one that waits. The arguments are checked before command() looks at the handle, so a malformed
// token gives MIVO_INVALID_ARGUMENT even on a handle that is shut down.
std::int32_t claim(mivo_handle handle, const char* token, std::uint32_t source,
                   std::optional<std::chrono::nanoseconds> wait) {
  if (!claim_ok(token, source)) return MIVO_INVALID_ARGUMENT;
  return command(handle, [&](RuntimeShared& shared) {
    return runtime_claim_installer_token(shared, token, source_text(source), wait);
  });
}

// Shared by mivo_track and mivo_mark_activity, which differ only in the gate kind they pass on to
// runtime_track.
std::int32_t event(mivo_handle handle, const char* name, const char* properties, GateKind kind) {
  if (!text_ok(name) || !properties_ok(properties)) return MIVO_INVALID_ARGUMENT;
  std::vector<EventProperty> decoded;
  // value() may be called without a test because properties_ok has just decoded the same text
  // successfully. With null properties the list stays empty.
  if (properties != nullptr) decoded = json_decode_event_properties(properties).value();
  // Moving the list out of the captured variable is fine because on_handle runs the operation at
  // most once.
  return command(handle, [&](RuntimeShared& shared) { return runtime_track(shared, kind, name, std::move(decoded)); });
}

// The host builder given to both start functions, so a start with or without a transport gets its
// host from the same place.
Checked<RuntimeHost, windows::HostFailure> build_host(windows::WindowsHostOptions options) {
  return windows::build_windows_host(std::move(options));
}

}  // namespace
}  // namespace mivo::ffi

using namespace mivo;
using namespace mivo::ffi;

extern "C" {

// Needs neither a handle nor guarded(), since returning a constant cannot throw. A host can call
// it before any start.
MIVO_EXPORT uint32_t mivo_abi_version(void) { return 1; }

// Takes no handle and skips the reentrancy check, so it also answers before a start and inside a
// callback. The text is registered as a live string, and the host gives it back through
// mivo_string_free.
MIVO_EXPORT int32_t mivo_sdk_version(char** out) {
  return guarded([&]() -> std::int32_t {
    if (out == nullptr) return MIVO_INVALID_ARGUMENT;
    *out = live_string_register(std::string(mivo::kSdkVersion));
    return MIVO_OK;
  });
}

// Works on a file alone, without a started runtime. The arguments are checked before the file is
// looked at, and *out is written only when a token was found.
MIVO_EXPORT int32_t mivo_installer_token_from_file(const char* installerPath, char** out) {
  return guarded([&]() -> std::int32_t {
    if (installerPath == nullptr || out == nullptr || !utf8_valid(installerPath)) return MIVO_INVALID_ARGUMENT;
    const std::optional<FoundInstallerToken> found =
        windows::installer_token_from_file(installerPath, *windows::builtin_host_crypto());
    if (!found) return MIVO_NOT_FOUND;
    *out = live_string_register(snapshot_installer_token(found->token, found->source));
    return MIVO_OK;
  });
}

// Returns nothing, so a failure has no status to travel in; the catch only keeps an exception from
// reaching the C caller.
MIVO_EXPORT void mivo_string_free(char* text) {
  try {
    live_string_release(text);
  } catch (...) {
  }
}

MIVO_EXPORT int32_t mivo_start(const cOptions* options, mivo_handle* outHandle) {
  // The null stands for the transport: this start runs without one supplied by the host.
  return guarded([&]() -> std::int32_t { return start_from_c_options(options, nullptr, outHandle, build_host); });
}

MIVO_EXPORT int32_t mivo_start_with_transport(const cOptions* options, const cTransport* transport,
                                              mivo_handle* outHandle) {
  return guarded([&]() -> std::int32_t { return start_with_transport(options, transport, outHandle, build_host); });
}

// Takes the handle out of the table first, then stops the runtime within the timeout, and last
// closes the host transport. The result of the stop is kept in a local so that the last step runs
// whether the stop succeeded, failed or threw.
MIVO_EXPORT int32_t mivo_shutdown(mivo_handle handle, uint32_t timeoutMS) {
  return guarded([&]() -> std::int32_t {
    // Refused before unregister, so the handle stays usable and the host can shut down later from
    // outside the callback.
    if (t_in_host_callback) return MIVO_REENTRANT;
    // Removing the entry under the registry lock lets only one of several concurrent shutdowns
    // receive the runtime; the others get MIVO_SHUTDOWN. Calls that looked the handle up earlier
    // finish on their own reference.
    HandleLookup found = HandleRegistry::instance().unregister(handle);
    if (found.status != 0) return found.status;
    const auto timeout = std::chrono::seconds(timeoutMS / 1000) + std::chrono::nanoseconds((timeoutMS % 1000) * 1'000'000ULL);
    std::int32_t status = MIVO_OK;
    // guarded() would also catch an exception, but it would leave the function before the
    // transport flag is set. This inner catch records the status and carries on.
    try {
      Checked<void, SdkError> stopped = runtime_shutdown(*found.entry.runtime, timeout);
      if (!stopped) status = status_of(stopped.failure());
    } catch (...) {
      status = MIVO_INTERNAL;
    }
    // Set only after runtime_shutdown has returned, so the flag does not cut the transport off
    // while the runtime is still using its timeout to stop. The pointer is null when the runtime
    // was started without a host transport.
    if (found.entry.transport_closed) found.entry.transport_closed->store(true);
    return status;
  });
}

MIVO_EXPORT int32_t mivo_app_foreground(mivo_handle handle) {
  return guarded([&]() -> std::int32_t { return command(handle, runtime_app_foreground); });
}
MIVO_EXPORT int32_t mivo_app_background(mivo_handle handle) {
  return guarded([&]() -> std::int32_t { return command(handle, runtime_app_background); });
}
MIVO_EXPORT int32_t mivo_request_delivery(mivo_handle handle) {
  return guarded([&]() -> std::int32_t { return command(handle, runtime_request_delivery); });
}
MIVO_EXPORT int32_t mivo_clear_customer_user_id(mivo_handle handle) {
  return guarded([&]() -> std::int32_t {
    // Clearing is the set command with nullopt in place of an ID.
    return command(handle, [](RuntimeShared& shared) { return runtime_set_customer_user_id(shared, std::nullopt); });
  });
}
MIVO_EXPORT int32_t mivo_set_customer_user_id(mivo_handle handle, const char* customerUserID) {
  return guarded([&]() -> std::int32_t {
    if (!text_ok(customerUserID)) return MIVO_INVALID_ARGUMENT;
    return command(handle,
                   [&](RuntimeShared& shared) { return runtime_set_customer_user_id(shared, customerUserID); });
  });
}
MIVO_EXPORT int32_t mivo_track(mivo_handle handle, const char* name, const char* propertiesJSON) {
  return guarded([&]() -> std::int32_t { return event(handle, name, propertiesJSON, GateKind::event_ingestion); });
}
MIVO_EXPORT int32_t mivo_mark_activity(mivo_handle handle, const char* name, const char* propertiesJSON) {
  return guarded([&]() -> std::int32_t { return event(handle, name, propertiesJSON, GateKind::activity); });
}
MIVO_EXPORT int32_t mivo_handle_incoming_link(mivo_handle handle, const char* link) {
  return guarded([&]() -> std::int32_t {
    if (!text_ok(link)) return MIVO_INVALID_ARGUMENT;
    // nullopt asks for no wait; the variant below passes a duration to the same command.
    return command(handle, [&](RuntimeShared& shared) { return runtime_handle_incoming_link(shared, link, std::nullopt); });
  });
}
MIVO_EXPORT int32_t mivo_handle_incoming_link_and_wait(mivo_handle handle, const char* link, uint32_t timeoutMS) {
  return guarded([&]() -> std::int32_t {
    if (!text_ok(link)) return MIVO_INVALID_ARGUMENT;
    return command(handle, [&](RuntimeShared& shared) {
      // A timeout of 0 still passes a wait, one of length zero, so it does not turn into the call
      // without waiting.
      return runtime_handle_incoming_link(shared, link, milliseconds(timeoutMS));
    });
  });
}
MIVO_EXPORT int32_t mivo_redeem_referral_code(mivo_handle handle, const char* code) {
  return guarded([&]() -> std::int32_t {
    if (!text_ok(code)) return MIVO_INVALID_ARGUMENT;
    return command(handle, [&](RuntimeShared& shared) { return runtime_redeem_referral_code(shared, code, std::nullopt); });
  });
}
MIVO_EXPORT int32_t mivo_redeem_referral_code_and_wait(mivo_handle handle, const char* code, uint32_t timeoutMS) {
  return guarded([&]() -> std::int32_t {
    if (!text_ok(code)) return MIVO_INVALID_ARGUMENT;
    return command(handle, [&](RuntimeShared& shared) {
      return runtime_redeem_referral_code(shared, code, milliseconds(timeoutMS));
    });
  });
}
MIVO_EXPORT int32_t mivo_claim_installer_token(mivo_handle handle, const char* token, uint32_t source) {
  return guarded([&]() -> std::int32_t { return claim(handle, token, source, std::nullopt); });
}
MIVO_EXPORT int32_t mivo_claim_installer_token_and_wait(mivo_handle handle, const char* token, uint32_t source,
                                                        uint32_t timeoutMS) {
  return guarded([&]() -> std::int32_t { return claim(handle, token, source, milliseconds(timeoutMS)); });
}
MIVO_EXPORT int32_t mivo_continue_without_referral_code(mivo_handle handle) {
  return guarded([&]() -> std::int32_t {
    return command(handle,
                   [](RuntimeShared& shared) { return runtime_continue_without_referral_code(shared, std::nullopt); });
  });
}
MIVO_EXPORT int32_t mivo_continue_without_referral_code_and_wait(mivo_handle handle, uint32_t timeoutMS) {
  return guarded([&]() -> std::int32_t {
    return command(handle, [&](RuntimeShared& shared) {
      return runtime_continue_without_referral_code(shared, milliseconds(timeoutMS));
    });
  });
}
MIVO_EXPORT int32_t mivo_reset_local_state(mivo_handle handle) {
  return guarded([&]() -> std::int32_t {
    return command(handle, [](RuntimeShared& shared) { return runtime_reset_local_state(shared, std::nullopt); });
  });
}
MIVO_EXPORT int32_t mivo_reset_local_state_and_wait(mivo_handle handle, uint32_t timeoutMS) {
  return guarded([&]() -> std::int32_t {
    return command(handle,
                   [&](RuntimeShared& shared) { return runtime_reset_local_state(shared, milliseconds(timeoutMS)); });
  });
}
MIVO_EXPORT int32_t mivo_acknowledge_safe_route(mivo_handle handle, const char* deliveryID) {
  return guarded([&]() -> std::int32_t {
    // Checked before the handle, so a null or badly encoded ID is an invalid argument whatever
    // state the runtime is in.
    if (!text_ok(deliveryID)) return MIVO_INVALID_ARGUMENT;
    return command(handle,
                   [&](RuntimeShared& shared) { return runtime_acknowledge_safe_route(shared, deliveryID); });
  });
}

MIVO_EXPORT int32_t mivo_get_startup_state(mivo_handle handle, char** out) {
  return guarded([&]() -> std::int32_t {
    // As in the other views, a null out is reported ahead of the reentrancy and handle checks, and
    // view() can write through the pointer without testing it again.
    if (out == nullptr) return MIVO_INVALID_ARGUMENT;
    return view(handle, out, [](RuntimeShared& shared) { return runtime_get_startup_state(shared); });
  });
}
MIVO_EXPORT int32_t mivo_get_attribution_touch(mivo_handle handle, char** out) {
  return guarded([&]() -> std::int32_t {
    if (out == nullptr) return MIVO_INVALID_ARGUMENT;
    return view(handle, out, runtime_get_attribution_touch);
  });
}
MIVO_EXPORT int32_t mivo_get_safe_routes(mivo_handle handle, char** out) {
  return guarded([&]() -> std::int32_t {
    if (out == nullptr) return MIVO_INVALID_ARGUMENT;
    return view(handle, out, runtime_get_safe_routes);
  });
}
MIVO_EXPORT int32_t mivo_get_referral_status(mivo_handle handle, char** out) {
  return guarded([&]() -> std::int32_t {
    if (out == nullptr) return MIVO_INVALID_ARGUMENT;
    return view(handle, out, runtime_get_referral_status);
  });
}
MIVO_EXPORT int32_t mivo_get_share_assets(mivo_handle handle, const char* campaignID, char** out) {
  return guarded([&]() -> std::int32_t {
    // Null is a valid campaign and means none was named, so only a text that is present has to
    // pass text_ok.
    if (campaignID != nullptr && !text_ok(campaignID)) return MIVO_INVALID_ARGUMENT;
    if (out == nullptr) return MIVO_INVALID_ARGUMENT;
    std::optional<std::string_view> campaign;
    // The null test is needed because a string_view cannot be built from a null pointer. The view
    // borrows the host's text without copying it, which holds because view() runs the lambda
    // before this export returns.
    if (campaignID != nullptr) campaign = campaignID;
    return view(handle, out, [&](RuntimeShared& shared) { return runtime_get_share_assets(shared, campaign); });
  });
}
MIVO_EXPORT int32_t mivo_privacy_support_code(mivo_handle handle, char** out) {
  return guarded([&]() -> std::int32_t {
    if (out == nullptr) return MIVO_INVALID_ARGUMENT;
    return view(handle, out, runtime_privacy_support_code);
  });
}
MIVO_EXPORT int32_t mivo_diagnostic_snapshot(mivo_handle handle, char** out) {
  return guarded([&]() -> std::int32_t {
    if (out == nullptr) return MIVO_INVALID_ARGUMENT;
    return view(handle, out, runtime_diagnostic_snapshot);
  });
}

}  // extern "C"
