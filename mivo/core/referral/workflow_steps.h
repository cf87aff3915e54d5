// The steps that change the referral workflow document once it exists. Each is
// one read-modify-write of the whole document on the worker thread: load the
// document bound to the caller's binding, decide, and write the changed document
// back. A step that changes nothing writes nothing; a step that fails writes
// nothing. `applied` results are false when no bound document is stored unless
// a step says otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mivo/core/host/host_crypto.h"
#include "mivo/core/referral/workflow.h"
#include "mivo/core/runtime/startup_evidence.h"  // HandoffSource, InstallerHandoff (types only)

namespace mivo {

// One queued host command as the worker stages it.
struct IncomingLinkCommand {
  std::string link;
};
struct ReferralCodeCommand {
  std::string code;
};
struct InstallerTokenCommand {
  InstallerHandoff handoff;
};
struct ContinueWithoutCodeCommand {};
using ReferralCommand =
    std::variant<IncomingLinkCommand, ReferralCodeCommand, InstallerTokenCommand, ContinueWithoutCodeCommand>;

WorkflowResult<PendingCode> workflow_stage_referral_code(const DocumentStore& store, const WorkflowBinding& binding,
                                                         std::string_view code, UtcInstant entered_at,
                                                         const HostCrypto& random);
WorkflowResult<PendingCode> workflow_stage_pending_code(const DocumentStore& store, const WorkflowBinding& binding,
                                                        const PendingCode& code);
WorkflowResult<bool> workflow_stage_link_code(const DocumentStore& store, const WorkflowBinding& binding,
                                              std::string_view code, std::optional<std::string_view> campaign_id);
WorkflowResult<bool> workflow_stage_installer_token(const DocumentStore& store, const WorkflowBinding& binding,
                                                    const InstallerHandoff& handoff);
WorkflowResult<std::optional<InstallerHandoff>> workflow_next_touch(const DocumentStore& store,
                                                                    const WorkflowBinding& binding);
WorkflowResult<bool> workflow_record_touch_outcome(const DocumentStore& store, const WorkflowBinding& binding,
                                                   std::string_view token, bool accepted,
                                                   const std::optional<SafeRouteDelivery>& safe_route);
WorkflowResult<bool> workflow_record_link_touch(const DocumentStore& store, const WorkflowBinding& binding,
                                                std::string_view code, std::string_view token);
WorkflowResult<bool> workflow_mark_link_fallback(const DocumentStore& store, const WorkflowBinding& binding,
                                                 std::string_view code);
WorkflowResult<bool> workflow_consume_staged_link(const DocumentStore& store, const WorkflowBinding& binding,
                                                  std::string_view code);
WorkflowResult<bool> workflow_mark_code_processed(const DocumentStore& store, const WorkflowBinding& binding,
                                                  const PendingCode& code, bool accepted);
// The first recorded time stays for good; later times are dropped.
WorkflowResult<UtcInstant> workflow_record_activation_time(const DocumentStore& store, const WorkflowBinding& binding,
                                                           UtcInstant at);
WorkflowResult<std::vector<SafeRouteDelivery>> workflow_pending_safe_routes(const DocumentStore& store,
                                                                            const WorkflowBinding& binding);
// The delivery ID is checked before the store is read.
WorkflowResult<bool> workflow_acknowledge_safe_route(const DocumentStore& store, const WorkflowBinding& binding,
                                                     std::string_view delivery_id);
WorkflowResult<bool> workflow_compact_processed(const DocumentStore& store, const WorkflowBinding& binding);
// Back to the empty document, keeping the activation time.
WorkflowResult<bool> workflow_reset_evidence(const DocumentStore& store, const WorkflowBinding& binding);
WorkflowResult<bool> workflow_continue_without_code(const DocumentStore& store, const WorkflowBinding& binding);
// `trusted_origin` is the origin an incoming link must come from.
WorkflowResult<bool> workflow_apply_command(const DocumentStore& store, const WorkflowBinding& binding,
                                            const ReferralCommand& command, std::string_view trusted_origin,
                                            UtcInstant now, const HostCrypto& random);

}  // namespace mivo
