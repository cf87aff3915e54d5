// The status codes the C interface returns for the runtime's errors and for a
// host layer that could not be built.
#pragma once

#include <cstdint>

#include "mivo/core/runtime/sdk_error.h"
#include "mivo/windows/windows_host.h"

namespace mivo::ffi {

std::int32_t status_of(const SdkError& error);
std::int32_t status_of(windows::HostFailure failure);

}  // namespace mivo::ffi
