// The batch layer of the event queue: unbatched events are grouped into
// batches of one delivery class, one batch at a time is handed to the uploader
// under a lease, and the uploader settles it afterwards (acknowledged and
// deleted, rescheduled, blocked, or the lease dropped). Every settlement names
// the claim token it got, so a settlement under a lost claim changes nothing.
// Worker thread only, like the queue itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/events/queue.h"

namespace mivo {

// One flag per class, in class order (system, custom_event, activity).
using AllowedClasses = std::array<bool, 3>;

inline constexpr std::int64_t kBatchLeaseMs = 180'000;
inline constexpr std::int64_t kBatchRebaseAttemptMarginMs = 90'000;
inline constexpr std::int64_t kBatchRebaseLeaseMarginMs = 180'000;
inline constexpr std::size_t kBatchMaxEvents = 500;

struct BatchScheduleEntry {
  DeliveryClass delivery_class = DeliveryClass::system;
  std::int64_t batch_id = 0;
  std::int64_t next_attempt_at = 0;
  std::optional<std::int64_t> lease_until;
  std::int64_t created_at = 0;
  friend bool operator==(const BatchScheduleEntry&, const BatchScheduleEntry&) = default;
};

struct ClaimedBatch {
  std::vector<std::string> event_ids;  // queue order
  std::string body;                    // {"events":[payload,payload,...]}
  std::int64_t batch_id = 0;
  std::int64_t claim_token = 0;
  std::int64_t lease_until = 0;
  std::uint32_t attempts = 0;  // earlier retries, clamped to 0..2^31-1
  DeliveryClass delivery_class = DeliveryClass::system;
};

// Code of a retry or a block: 1..64 bytes of a-z, 0-9 and _, beginning a-z.
bool batch_code_valid(std::string_view code);

QueueResult<std::optional<ClaimedBatch>> claim_batch(EventQueue& queue, std::uint64_t now_ms, AllowedClasses allowed);
QueueResult<std::optional<std::int64_t>> next_delivery_time(EventQueue& queue, std::uint64_t now_ms,
                                                            AllowedClasses allowed);
QueueResult<bool> acknowledge_batch(EventQueue& queue, const ClaimedBatch& batch);
QueueResult<bool> retry_batch(EventQueue& queue, const ClaimedBatch& batch, std::uint64_t next_attempt_at,
                              std::string_view code);
QueueResult<bool> block_batch(EventQueue& queue, const ClaimedBatch& batch, std::string_view code,
                              std::uint64_t now_ms);
QueueResult<bool> release_batch_lease(EventQueue& queue, const ClaimedBatch& batch);

// The oldest pending batch of each allowed class with its due times rebased
// (inside the caller's transaction).
QueueResult<std::vector<BatchScheduleEntry>> pending_batch_schedule(EventQueue& queue, AllowedClasses allowed,
                                                                    std::uint64_t now_ms);

}  // namespace mivo
