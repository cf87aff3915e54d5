// A hook the crash tests set to stop the process at a named point of the
// referral programme's writes and exchanges ("after_redeem_answer",
// "after_activation_200", "between_activation_record_and_compact",
// "inside_workflow_write", "before_cache_write"). Null, and never set,
// outside tests.
#pragma once

#include <string_view>

namespace mivo {

using ReferralFailpoint = void (*)(std::string_view point);
extern ReferralFailpoint referral_failpoint;

// Calls the hook, when one is set, with `point`.
void referral_failpoint_hit(std::string_view point);

}  // namespace mivo
