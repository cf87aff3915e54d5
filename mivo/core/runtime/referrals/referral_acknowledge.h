// The worker's side of acknowledging a delivered safe route: the delivery
// leaves the stored workflow's pending safe routes, the remaining ones are
// published, and the delivery timer is armed again while the workflow still
// has evidence to deliver. The module checks come before, in the command step.
#pragma once

#include <string_view>

#include "mivo/core/runtime/referrals/referral_commands.h"

namespace mivo {

// An unprocessed typed code, an unprocessed touch, or a staged link that is
// not in fallback.
bool referral_work_pending(const WorkflowSummary& summary);

Checked<void, SdkError> acknowledge_referral_safe_route(WorkerContext& context, ReferralCommandState& state,
                                                        std::string_view delivery_id);

}  // namespace mivo
