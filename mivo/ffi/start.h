// The body of both start exports: checks and copies the C options, parses the
// start-up evidence, builds the host layer and the runtime, and registers the
// new handle. The host factory is a parameter so a test can make it fail by kind.
#pragma once

#include <cstdint>
#include <functional>

#include "mivo/core/runtime/runtime.h"
#include "mivo/windows/windows_host.h"
#include "mivo_v1.h"

namespace mivo::ffi {

using HostFactory = std::function<Checked<RuntimeHost, windows::HostFailure>(windows::WindowsHostOptions)>;
// Changes the worker's parts after they are composed, before the runtime
// starts (a test gives the worker its fake wait clock); empty changes nothing.
using WorkerPartsEdit = std::function<void(WorkerParts&)>;

std::int32_t start_from_c_options(const cOptions* options, const cTransport* transport, mivo_handle* out_handle,
                                  const HostFactory& build_host, const WorkerPartsEdit& edit_parts = {});

// The whole start of mivo_start_with_transport, from its own checks on.
std::int32_t start_with_transport(const cOptions* options, const cTransport* transport, mivo_handle* out_handle,
                                  const HostFactory& build_host, const WorkerPartsEdit& edit_parts = {});

}  // namespace mivo::ffi
