/*
 * Passes only the answer's status to invalid_response_failure; the body goes unread.
 */
#include "mivo/core/runtime/bootstrap_answer_seam.h"

namespace mivo::seam {

RequestFailure read_bootstrap_answer(const HttpResponse& response) { return invalid_response_failure(response.status); }

}  // namespace mivo::seam
