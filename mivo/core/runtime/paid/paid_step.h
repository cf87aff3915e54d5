// The paid-evidence step of the worker: keeps the stored paid-evidence
// document in step with the installation, asks the back end for pending
// conversions when new payable events were delivered, runs at most one
// evidence round per run for a due subject, records the outcome, and publishes
// the step's status for the diagnostic snapshot. Every run does at most one
// network exchange and leaves the worker's paid timer at the next due moment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivo/core/host/document_store.h"
#include "mivo/core/host/host_platform.h"
#include "mivo/core/runtime/paid/paid_environment.h"
#include "mivo/core/runtime/worker.h"

namespace mivo {

struct PaidStepParts {
  // The platform the step uses; none: the worker host's own, which the step
  // borrows only while it runs (it never keeps the host's resources alive).
  // Without either the step never turns on.
  std::shared_ptr<const HostPlatform> platform;
  bool host_offers_platform = false;
  // The document store; none: the worker host's.
  std::shared_ptr<const DocumentStore> store;
  // The start-up debug overrides and the environment that decides whether
  // they are kept.
  std::optional<PaidOverrides> startup_overrides;
  SdkEnvironment environment = SdkEnvironment::production;
  // Queues an `sdk.health` event with this `tpm_failure` text; none: dropped.
  std::function<void(WorkerContext&, const std::string& tpm_failure)> post_health;
};

struct PaidStep {
  PaidStepState state;
  PaidStepParts parts;
};

// min(30 s shifted left by (min(n, 5) - 1), 300 s) for the n-th consecutive
// failed fetch (n >= 1).
std::uint64_t paid_fetch_backoff_ms(std::uint32_t failures);

void run_paid_evidence(WorkerContext& context, PaidStep& step);
// Makes the step due now when it is on without a failure code.
void paid_schedule_now(WorkerContext& context, PaidStep& step);
// Replaces the published status whole, under the shared-state lock.
void paid_publish_state(WorkerContext& context, PaidStep& step);
// After an identity reload: timer, submissions and document dropped, the
// generations and fetch counters back to their start; on flag and failure
// code kept.
void paid_state_reset(WorkerContext& context, PaidStep& step);
// Turns the step on (fresh state) or off, then publishes; the worker arms the
// timer when it turns the step on.
void paid_turn(WorkerContext& context, PaidStep& step, bool on);
// Delivered events: a payable one (or any while the document has no paid
// touch) raises the wanted generation and makes the step due now.
void paid_new_payable_events(WorkerContext& context, PaidStep& step, const std::vector<std::string>& delivered_names);

// Fills the worker's paid seams with this step; the returned step is shared
// with them (tests read it).
std::shared_ptr<PaidStep> install_paid_steps(WorkerSeams& seams, PaidStepParts parts);

}  // namespace mivo
