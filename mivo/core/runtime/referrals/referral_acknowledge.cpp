/*
 * Removes an acknowledged safe route from the stored workflow and refreshes what the rest of the
 * runtime sees. Store failures return early, before anything is published or the timer is touched.
 */
#include "mivo/core/runtime/referrals/referral_acknowledge.h"

#include "mivo/core/referral/workflow_steps.h"

namespace mivo {

bool referral_work_pending(const WorkflowSummary& s) {
  const bool code = s.pending_code && !s.code_processed;
  // Counts are compared, not flags: with three touches pending and two processed, one is still
  // owed.
  const bool touch = s.pending_touch_count > s.processed_touch_count;
  const bool link = s.staged_link_code && !s.link_fallback_in_effect;
  return code || touch || link;
}

Checked<void, SdkError> acknowledge_referral_safe_route(WorkerContext& c, ReferralCommandState& st,
                                                        std::string_view delivery_id) {
  const std::optional<WorkflowBinding> binding = referral_current_binding(c);
  if (!binding) return SdkError::not_ready(kNotBootstrapped);
  if (!c.host.store) return SdkError::of(SdkErrorKind::storage);
  // Makes sure that a workflow exists for this binding before the acknowledgement; the summary
  // itself is not used.
  if (WorkflowResult<WorkflowSummary> state = workflow_load_or_create(*c.host.store, *binding); !state) {
    return referral_runtime_error(state.failure());
  }
  WorkflowResult<bool> acknowledged = workflow_acknowledge_safe_route(*c.host.store, *binding, delivery_id);
  if (!acknowledged) return referral_runtime_error(acknowledged.failure());
  if (!*acknowledged) return SdkError::not_ready(kIdentityChanged);
  referral_publish_workflow_state(c, st);
  // The summary is read again after the change. If this read fails the timer stays as it was and
  // the acknowledgement still succeeds.
  if (WorkflowResult<WorkflowSummary> after = workflow_load_or_create(*c.host.store, *binding);
      after && referral_work_pending(*after)) {
    c.referral_commands_timer = host_monotonic_millis(c);
  }
  return {};
}

}  // namespace mivo
