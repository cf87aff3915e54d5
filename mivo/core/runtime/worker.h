// The worker: the one thread of a runtime that does slow work. Each pass takes
// the queued work, runs at most one due piece of timed work (the worker step),
// publishes what changed, tells the host, and sleeps until the earliest timer,
// at most 60 s, or until woken. So far its only piece of work is the bootstrap
// exchange (and loading the identity while there is none).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "mivo/core/runtime/host_interfaces.h"
#include "mivo/core/runtime/runtime_options.h"
#include "mivo/core/runtime/runtime_shared.h"

namespace mivo {

// Pending change bits of one pass.
inline constexpr std::uint32_t kChangeStartupState = 0x02;
inline constexpr std::uint32_t kChangeReferralStatus = 0x04;
inline constexpr std::uint32_t kChangeSafeRoutes = 0x10;
inline constexpr std::uint32_t kChangeAttributionTouch = 0x20;

struct WorkerContext {
  std::shared_ptr<RuntimeShared> shared;
  RuntimeHost host;
  ValidatedOptions settings;
  std::optional<InstallationState> installation;
  std::optional<StartupEvidence> pending_evidence;

  std::optional<std::uint64_t> identity_retry_timer;
  std::optional<std::uint64_t> bootstrap_timer;
  std::uint32_t bootstrap_attempts = 0;
  std::uint32_t pending_change_bits = 0;
  bool exit = false;
};

// The thread body: passes until shutdown; then marks the worker ended.
void run_worker(WorkerContext& context);

// One piece of due timed work, the first by priority.
void worker_step(WorkerContext& context);

// Publishes the installation view into the shared state (change bit 0x02).
void worker_publish_identity(WorkerContext& context);

// min(1,000 ms x 2^attempts, 60,000 ms) x the jitter factor of `random` (8
// bytes read big-endian, >> 11, x 2^-53, + 0.5), in whole ms, at least 1.
std::uint64_t worker_backoff_ms(std::uint32_t attempts, std::uint64_t random);

// The jitter input: 8 bytes of the host's random source, big-endian.
std::uint64_t worker_random_u64(const HostCrypto& crypto);

}  // namespace mivo
