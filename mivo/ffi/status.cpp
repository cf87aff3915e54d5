/*
 * Maps internal failures to C status codes with one overload per error type; neither switch has a
 * default label, so a compiler that checks enum switches can point out a kind left unmapped.
 */
#include "mivo/ffi/status.h"

#include "mivo_v1.h"

namespace mivo::ffi {

std::int32_t status_of(const SdkError& error) {
  switch (error.kind()) {
    case SdkErrorKind::invalid_argument: return MIVO_INVALID_ARGUMENT;
    case SdkErrorKind::not_ready: return MIVO_NOT_READY;
    case SdkErrorKind::module_disabled: return MIVO_MODULE_DISABLED;
    case SdkErrorKind::queue_full: return MIVO_QUEUE_FULL;
    case SdkErrorKind::timeout: return MIVO_TIMEOUT;
    case SdkErrorKind::shutdown: return MIVO_SHUTDOWN;
    case SdkErrorKind::storage: return MIVO_STORAGE;
    case SdkErrorKind::key: return MIVO_KEY;
    case SdkErrorKind::newer_schema: return MIVO_NEWER_SCHEMA;
    case SdkErrorKind::network: return MIVO_NETWORK;
    case SdkErrorKind::server: return MIVO_SERVER;
    case SdkErrorKind::internal: break;
  }
  // Reached for the internal kind, and for a value outside the enum.
  return MIVO_INTERNAL;
}

std::int32_t status_of(windows::HostFailure failure) {
  switch (failure) {
    case windows::HostFailure::invalid_argument: return MIVO_INVALID_ARGUMENT;
    case windows::HostFailure::locked: return MIVO_LOCKED;
    case windows::HostFailure::storage: return MIVO_STORAGE;
    case windows::HostFailure::key: return MIVO_KEY;
    case windows::HostFailure::unsafe_data_directory: break;
  }
  // The unsafe directory case breaks out to this return, so the function yields a status on every
  // path.
  return MIVO_UNSAFE_DATA_DIRECTORY;
}

}  // namespace mivo::ffi
