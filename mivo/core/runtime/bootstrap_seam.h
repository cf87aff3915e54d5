// Stand-ins for the bootstrap's documents until the wire documents (request
// body) and the bootstrap issue (answer check and identity update) are wired in
// here: the body is written with the bootstrap request's member list and
// checks, and every accepted answer is read as "invalid_response".
#pragma once

#include <string>

#include "mivo/core/checked.h"
#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/platform/host/request_failure.h"
#include "mivo/core/runtime/host_interfaces.h"
#include "mivo/core/wire/enumerations.h"

namespace mivo::seam {

// "app key must be clean UTF-8 within 1..128 bytes" or "idempotency key must be
// 1..128 UTF-8 bytes and not blank"; else the compact body.
Checked<std::string> bootstrap_request_body(std::string_view app_key, SdkEnvironment environment,
                                            const InstallationState& state);

// Always "invalid_response" with the answer's status, not retryable.
RequestFailure read_bootstrap_answer(const HttpResponse& response);

}  // namespace mivo::seam
