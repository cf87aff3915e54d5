// Pure helpers of the event upload: the gzip body of a batch, the choice of the
// next batch among the oldest pending one of each delivery class, and the
// exponential back-off with jitter between retried uploads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "mivo/core/checked.h"

namespace mivo {

inline constexpr std::size_t kEventBatchMaxBytes = 1'048'576;

// One gzip member (header 1F 8B 08 00 00000000 00 FF), DEFLATE level 6, then the
// body's CRC-32 and length. The body and the result are each at most 1 MiB.
Checked<std::string> compress_event_batch(std::string_view body);

// The oldest pending batch of one delivery class, as the queue reads it.
struct BatchHead {
  std::int64_t batch_id = 0;
  std::uint64_t next_attempt_at = 0;  // epoch milliseconds
  std::optional<std::uint64_t> lease_until;
  std::uint64_t created_at = 0;
  std::string delivery_class;
  friend bool operator==(const BatchHead&, const BatchHead&) = default;
};

// Among the heads due at `now` and the starting choice, the one with the smallest
// (created_at, batch_id); on a tie the earlier one stays.
std::optional<BatchHead> queue_pick_oldest_due(std::span<const BatchHead> heads, std::uint64_t now,
                                               std::optional<BatchHead> start);

struct NoJitter {};
struct AdditiveJitter {
  std::uint64_t r = 0;
};
struct FactorJitter {
  double f = 1.0;
};
using BackoffJitter = std::variant<NoJitter, AdditiveJitter, FactorJitter>;

// min(base * 2^attempt, cap) with the jitter applied, saturating at 2^64 - 1.
std::uint64_t retry_backoff_delay(std::uint64_t base_ms, std::uint32_t attempt, std::uint64_t cap_ms,
                                  BackoffJitter jitter);

}  // namespace mivo
