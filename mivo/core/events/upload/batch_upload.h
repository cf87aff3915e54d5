// One delivery step of the worker: claim at most one event batch, send it to
// the back end gzip-compressed and signed by the installation key, settle it by
// the answer (acknowledge, retry later, block, or drop the lease) and say when
// the next step should run. Nothing is kept between steps; the queue holds the
// attempts, due times and blocked state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/core/events/upload/event_batches.h"
#include "mivo/core/host/host_clock.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/host/installation_key.h"
#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/wire/failures/api_failure.h"

namespace mivo {

inline constexpr std::string_view kEventBatchPath = "/v1/events/batch";
inline constexpr std::uint64_t kDeliveryWaitCapMs = 60'000;

// The event names of a batch the back end took, in queue order.
using AcknowledgedNamesSink = std::function<void(const std::vector<std::string>&)>;

struct DeliveryContext {
  AllowedClasses allowed{};
  const HostClock& clock;
  const HostCrypto& crypto;
  const InstallationKey* key = nullptr;
  HttpTransport& transport;
  std::string_view server_origin;
  std::string_view installation_id;
  AcknowledgedNamesSink acknowledged_names;  // may be empty
};

enum class UploadOutcomeKind : std::uint8_t { idle, disabled, delivered, retried, blocked, claim_lost };

struct UploadOutcome {
  UploadOutcomeKind kind = UploadOutcomeKind::idle;
  std::uint32_t accepted = 0;    // with delivered
  std::uint32_t duplicates = 0;  // with delivered
  std::string code;              // with retried and blocked
  friend bool operator==(const UploadOutcome&, const UploadOutcome&) = default;
};

struct DeliveryWait {
  enum class Kind : std::uint8_t { after, now, idle };
  Kind kind = Kind::idle;
  std::uint64_t after_ms = 0;  // 1..60,000 with `after`
  friend bool operator==(const DeliveryWait&, const DeliveryWait&) = default;
};

struct DeliveryError {
  enum class Kind : std::uint8_t { queue, installation_key_missing, jitter_invalid };
  Kind kind = Kind::queue;
  QueueError queue;  // with `queue`
};

using UploadResult = Checked<std::pair<UploadOutcome, DeliveryWait>, DeliveryError>;

UploadResult upload_event_batch(EventQueue& queue, const DeliveryContext& context);

// The receipt of a 202: {"accepted":n,"duplicates":n} or [n,n], each a signed
// 32-bit integer of at least 0. Anything else is "invalid_response" with the
// answer's status, not retryable.
Checked<std::pair<std::uint32_t, std::uint32_t>, RequestFailure> parse_batch_response(const HttpResponse& response);

// The jitter factor of a retry from 8 random bytes: 0.5 <= x < 1.5.
double batch_retry_jitter(std::uint64_t random);
// floor(min(1000 * 2^attempts, 60,000) * x), kept within 1..90,000 ms; none
// when x is not a finite number within 0.5..1.5.
std::optional<std::uint64_t> batch_retry_delay(std::uint32_t attempts, double x);

}  // namespace mivo
