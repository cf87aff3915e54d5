// What the paid-evidence round reaches outside itself: the eleven operations of
// `PaidEnvironment` (signed POST, wall clock, interruptible sleep, cancellation,
// the module gate, route gate, IP lookup, device signals, the TPM, a local test
// TPM and the host's crypto), and the worker's implementation of them over its
// context, the host platform and the debug overrides. The paid step's own state
// lives here too, since the environment's gate reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mivo/core/bytes.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/host/host_platform.h"
#include "mivo/core/paid/wire/paid_records.h"
#include "mivo/core/platform/host/url_authority.h"
#include "mivo/core/requests/signed_request.h"
#include "mivo/core/runtime/worker.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/paid/paid_overrides.h"

namespace mivo {

// A built evidence request that was not answered yet, kept for re-sending
// under the same attempt key.
struct PendingSubmission {
  std::string attempt_key;
  std::string body;
  RouteGate route_gate = RouteGate::unavailable;
  LookupStatus lookup_status = LookupStatus::unavailable;
  friend bool operator==(const PendingSubmission&, const PendingSubmission&) = default;
};

// The paid step's state; only the worker thread touches it. The step's timer
// is the worker's `paid_evidence_timer`.
struct PaidStepState {
  bool on = false;
  std::optional<std::string> failure_code;
  std::optional<PaidEvidenceDocument> document;
  std::vector<PendingSubmission> submissions;
  std::uint64_t wanted_generation = 1;
  std::uint64_t fetched_generation = 0;
  std::uint64_t fetch_retry_at = 0;
  std::uint32_t fetch_failures = 0;

  // The debug overrides in force for the runtime's life, and whether some were
  // given but dropped; taken once, when the worker first reaches the step.
  bool overrides_taken = false;
  std::optional<PaidOverrides> overrides;
  bool overrides_ignored = false;
};

// The result of a signed JSON POST: the response body, the request failure, or
// the installation key is unusable (the request could not be signed).
using PaidPostResult = std::variant<Bytes, RequestFailure, KeyUnavailable>;

class PaidEnvironment {
 public:
  virtual ~PaidEnvironment() = default;
  virtual PaidPostResult post_signed_json(std::string_view path, std::string body) = 0;      // 1
  virtual std::uint64_t now_ms() = 0;                                                        // 2
  virtual bool sleep_ms(std::uint64_t span) = 0;                                             // 3
  virtual bool is_cancelled() = 0;                                                           // 4
  virtual bool paid_enabled() = 0;                                                           // 5
  virtual RouteGate route_gate() = 0;                                                        // 6
  virtual IpLookupResult ip_lookup(std::string_view address, const std::vector<LookupProvider>& providers) = 0;  // 7
  virtual WindowsDeviceSignals device_signals() = 0;                                         // 8
  virtual const TpmAttestor& tpm_provider() = 0;                                             // 9
  virtual std::optional<LocalTestTpm> local_test_tpm() = 0;                                  // 10
  virtual const HostCrypto& host_crypto() = 0;                                               // 11
};

// The gate of the paid step: a usable configuration (both deadlines ahead of
// one clock reading) with modules "sdk" and "paid_attribution" on, the step on
// and no failure code.
bool paid_gate_passes(const WorkerContext& context, const PaidStepState& state);

// True once the runtime is stopping or a referral command waits for the
// worker; the caller holds the shared-state lock.
bool paid_interrupted_locked(const RuntimeState& state);

// Waits on the runtime's condition variable, through its wait clock, until the
// span has passed (true); false before the first wait and after any wake-up
// once the runtime is stopping or a referral command is queued. A span of 0 returns at
// once.
bool paid_worker_sleep(RuntimeShared& shared, std::uint64_t span_ms);

class WorkerPaidEnvironment final : public PaidEnvironment {
 public:
  WorkerPaidEnvironment(WorkerContext& context, const PaidStepState& state, const HostPlatform& platform,
                        const PaidOverrides* overrides);

  PaidPostResult post_signed_json(std::string_view path, std::string body) override;
  std::uint64_t now_ms() override;
  bool sleep_ms(std::uint64_t span) override;
  bool is_cancelled() override;
  bool paid_enabled() override;
  RouteGate route_gate() override;
  IpLookupResult ip_lookup(std::string_view address, const std::vector<LookupProvider>& providers) override;
  WindowsDeviceSignals device_signals() override;
  const TpmAttestor& tpm_provider() override;
  std::optional<LocalTestTpm> local_test_tpm() override;
  const HostCrypto& host_crypto() override;

  // Where the route is asked for: the origin's host without brackets and its
  // port (443 for https, 80 otherwise, unless given); none without a host.
  const std::optional<HostAndPort>& back_end() const { return back_end_; }

 private:
  std::optional<HostAndPort> back_end_;
  WorkerContext& context_;
  const PaidStepState& state_;
  const HostPlatform& platform_;
  const PaidOverrides* overrides_;
};

}  // namespace mivo
