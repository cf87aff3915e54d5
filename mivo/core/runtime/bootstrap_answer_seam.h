// Stand-in for the one piece of the bootstrap that has not landed yet: reading
// and checking the back end's answer and applying it to the identity. Until it
// does, every accepted answer is refused as unusable.
#pragma once

#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/wire/failures/api_failure.h"

namespace mivo::seam {

// Always "invalid_response" with the answer's status, not retryable.
RequestFailure read_bootstrap_answer(const HttpResponse& response);

}  // namespace mivo::seam
