/*
 * Turns a batch body into gzip, picks the next batch to send and works out how long to wait before
 * a retry. The three functions share no state and take the time and the jitter value as arguments,
 * so results depend on the input alone. Size and zlib errors come back as one of the fixed
 * failures.
 */
#include "mivo/core/events/batch.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace mivo {

namespace {

constexpr Failure kBodySize{"event batch must be 1 byte..1 MiB"};
constexpr Failure kCompression{"event batch compression failed"};
constexpr Failure kTooLarge{"compressed event batch exceeds 1 MiB"};
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Both bounds are inclusive: at now = 100, a head with next_attempt_at = 100 and a lease ending at
// 100 is due.
bool due(const BatchHead& h, std::uint64_t now) {
  return h.next_attempt_at <= now && (!h.lease_until || *h.lease_until <= now);
}

bool older(const BatchHead& a, const BatchHead& b) {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.batch_id < b.batch_id;
}

}  // namespace

Checked<std::string> compress_event_batch(std::string_view body) {
  if (body.empty() || body.size() > kEventBatchMaxBytes) return kBodySize;
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return kCompression;
  // Without an explicit header zlib records its own OS code (3) instead of 255.
  gz_header header{};
  header.time = 0;
  header.os = 255;
  if (deflateSetHeader(&stream, &header) != Z_OK) {
    deflateEnd(&stream);
    return kCompression;
  }
  // deflateBound covers the worst case, including the header just set, so a single deflate call
  // with Z_FINISH can end the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const std::size_t written = out.size() - stream.avail_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return kCompression;
  out.resize(written);
  if (out.size() > kEventBatchMaxBytes) return kTooLarge;
  return out;
}

std::optional<BatchHead> queue_pick_oldest_due(std::span<const BatchHead> heads, std::uint64_t now,
                                               std::optional<BatchHead> start) {
  std::optional<BatchHead> best = std::move(start);
  for (const BatchHead& h : heads) {
    if (!due(h, now)) continue;
    if (!best || older(h, *best)) best = h;
  }
  return best;
}

std::uint64_t retry_backoff_delay(std::uint64_t base_ms, std::uint32_t attempt, std::uint64_t cap_ms,
                                  BackoffJitter jitter) {
  std::uint64_t d = kMax;
  // A shift by 64 or more is undefined, and comparing with kMax >> attempt finds an overflow
  // before it happens: base 3 at attempt 63 is above 1, so d stays kMax until the cap.
  if (attempt <= 63 && base_ms <= (kMax >> attempt)) d = base_ms << attempt;
  d = std::min(d, cap_ms);
  if (const auto* a = std::get_if<AdditiveJitter>(&jitter)) {
    // The extra stays below a quarter of the capped delay, so the sum can pass the cap. The max
    // with 1 avoids a modulo by zero when d is under 4.
    const std::uint64_t extra = a->r % std::max<std::uint64_t>(d / 4, 1);
    return d > kMax - extra ? kMax : d + extra;
  }
  if (const auto* f = std::get_if<FactorJitter>(&jitter)) {
    const double x = static_cast<double>(d) * f->f;
    std::uint64_t result = 0;
    // Casting a double of 2^64 or more to uint64 is undefined, so that range is caught first.
    if (x >= 18'446'744'073'709'551'616.0) {
      result = kMax;
    } else if (x >= 0) {  // false for NaN
      result = static_cast<std::uint64_t>(x);
    }
    return result == 0 ? 1 : result;
  }
  return d;
}

}  // namespace mivo
