/*
 * Runs one delivery step: claims a batch, compresses, signs and sends it, records the result in
 * the queue and works out when to step again. upload_event_batch takes the claim and hands it to
 * an Upload, whose run() ends in acknowledge, retry or block, or drops the lease when an error
 * stops it; wait_after then turns the outcome into a wait. Times written to the queue after the
 * claim come from StepClock, which builds on the reading the claim was made with.
 */
#include "mivo/core/events/upload/batch_upload.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "mivo/core/events/batch.h"
#include "mivo/core/json/bounded.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/requests/signed_request.h"

namespace mivo {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kRetryBaseMs = 1'000;
constexpr std::uint64_t kRetryCapMs = 60'000;
// The cap times the largest jitter factor: 60,000 * 1.5.
constexpr std::uint64_t kRetryDelayMaxMs = 90'000;

using Step = std::pair<UploadOutcome, DeliveryWait>;

DeliveryError queue_failure(QueueError e) { return DeliveryError{DeliveryError::Kind::queue, std::move(e)}; }

// The step's clock: times after the first reading move on with the monotonic
// clock only, so a wall clock set back mid-step cannot move them backwards.
struct StepClock {
  const HostClock& clock;
  ClockReading start;
  std::uint64_t later() const {
    const ClockReading now = clock.now();
    const std::uint64_t elapsed = now.monotonic_ms > start.monotonic_ms ? now.monotonic_ms - start.monotonic_ms : 0;
    // Started at wall 5,000 and monotonic 100, a monotonic reading of 350 gives 5,250 whatever the
    // wall clock now says. The sum stops at the maximum instead of wrapping.
    return start.wall_ms > kU64Max - elapsed ? kU64Max : start.wall_ms + elapsed;
  }
};

std::uint64_t read_random_u64(const HostCrypto& crypto) {
  std::array<std::uint8_t, 8> bytes{};
  crypto.fill_random(bytes);
  std::uint64_t v = 0;
  for (const std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// The names of the batch's events, when its own body lists exactly the claimed
// event IDs in order.
std::optional<std::vector<std::string>> acknowledged_names(const ClaimedBatch& batch) {
  Checked<std::string_view> text = json_check_document(batch.body, limits::kBackEndResponse);
  if (!text) return std::nullopt;
  std::optional<JsonValue> doc = json_parse_value(*text);
  // Any mismatch from here on gives no names. That only silences the names report; run() still
  // acknowledges the batch.
  if (!doc || !doc->is_object() || doc->size() != 1 || !doc->contains("events")) return std::nullopt;
  const JsonValue& events = (*doc)["events"];
  if (!events.is_array() || events.size() != batch.event_ids.size()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const JsonValue& e = events[i];
    if (!e.is_object()) return std::nullopt;
    const auto id = e.find("event_id");
    const auto name = e.find("event_name");
    if (id == e.end() || name == e.end() || !id->is_string() || !name->is_string()) return std::nullopt;
    if (id->get_ref<const std::string&>() != batch.event_ids[i]) return std::nullopt;
    names.push_back(name->get<std::string>());
  }
  return names;
}

// Owns one claimed batch for a single run(). It keeps references to the queue and the context, so
// both must outlive it.
class Upload {
 public:
  Upload(EventQueue& queue, const DeliveryContext& context, StepClock clock, ClaimedBatch batch)
      : queue_(queue), context_(context), clock_(clock), batch_(std::move(batch)) {}

  Checked<UploadOutcome, DeliveryError> run() {
    // Checked before anything is sent: a queue bound to another installation gets its batch
    // blocked, not signed with this installation's key.
    if (queue_.binding().installation_id != context_.installation_id) return block("installation_mismatch");
    Checked<std::string> compressed = compress_event_batch(batch_.body);
    if (!compressed) return retry("client_error");

    ApiRequest request;
    request.method = HttpMethod::post;
    request.path = std::string(kEventBatchPath);
    request.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
    request.body.assign(compressed->begin(), compressed->end());
    request.accepted = {202};
    request.signing = SigningMode::v1;
    const RequestSender sender{context_.crypto, context_.clock, context_.transport, context_.server_origin,
                               context_.installation_id, context_.key};
    SignedRequestResult result = build_signed_request(sender, request);
    if (std::holds_alternative<KeyUnavailable>(result)) {
      release();
      return DeliveryError{DeliveryError::Kind::installation_key_missing, {}};
    }
    if (auto* failure = std::get_if<RequestFailure>(&result)) {
      // A key that failed for another reason than being gone is a local fault.
      if (failure->status == 0 && failure->code == "signing_busy") return retry("client_error");
      return settle_failure(*failure);
    }
    const HttpResponse& response = std::get<HttpResponse>(result);
    auto receipt = parse_batch_response(response);
    if (!receipt) return settle_failure(receipt.failure());
    const auto [accepted, duplicates] = *receipt;
    // The receipt must account for each claimed event: for 4 events, 3 accepted and 1 duplicate
    // pass, while 3 and 0 lead to a retry.
    if (static_cast<std::uint64_t>(accepted) + duplicates != batch_.event_ids.size()) return retry("invalid_receipt");

    const std::optional<std::vector<std::string>> names = acknowledged_names(batch_);
    QueueResult<bool> acknowledged = acknowledge_batch(queue_, batch_);
    if (!acknowledged) {
      release();
      return queue_failure(acknowledged.failure());
    }
    // False means the claim is no longer this step's, so there is no lease to release here.
    // retry() and block() treat false the same way.
    if (!*acknowledged) return UploadOutcome{UploadOutcomeKind::claim_lost};
    // Names go out only once the batch is gone from the queue: a batch that is
    // sent again after a lost claim or a failed acknowledgement is not counted
    // twice.
    if (names && context_.acknowledged_names) context_.acknowledged_names(*names);
    return UploadOutcome{UploadOutcomeKind::delivered, accepted, duplicates, {}};
  }

 private:
  // The order matters: block is only for what the earlier tests let through. An unreadable receipt
  // on a 202 arrives as not retryable with status 202 and is retried by the 2xx test; a
  // non-retryable 400 with a code other than "replay" is blocked.
  Checked<UploadOutcome, DeliveryError> settle_failure(const RequestFailure& failure) {
    if (failure.retryable) return retry(failure.code);
    if (failure.code == "replay") return retry("replay");
    if (failure.status >= 200 && failure.status <= 299) return retry(failure.code);
    return block(failure.code);
  }

  Checked<UploadOutcome, DeliveryError> retry(const std::string& code) {
    const std::optional<std::uint64_t> delay =
        batch_retry_delay(batch_.attempts, batch_retry_jitter(read_random_u64(context_.crypto)));
    if (!delay) {
      release();
      return DeliveryError{DeliveryError::Kind::jitter_invalid, {}};
    }
    // The delay counts from now, not from the claim, so time spent sending does not shorten it.
    const std::uint64_t base = clock_.later();
    const std::uint64_t at = base > kU64Max - *delay ? kU64Max : base + *delay;
    QueueResult<bool> retried = retry_batch(queue_, batch_, at, code);
    if (!retried) {
      release();
      return queue_failure(retried.failure());
    }
    if (!*retried) return UploadOutcome{UploadOutcomeKind::claim_lost};
    return UploadOutcome{UploadOutcomeKind::retried, 0, 0, code};
  }

  Checked<UploadOutcome, DeliveryError> block(const std::string& code) {
    QueueResult<bool> blocked = block_batch(queue_, batch_, code, clock_.later());
    if (!blocked) {
      release();
      return queue_failure(blocked.failure());
    }
    if (!*blocked) return UploadOutcome{UploadOutcomeKind::claim_lost};
    return UploadOutcome{UploadOutcomeKind::blocked, 0, 0, code};
  }

  // The result is dropped because each caller is already returning an error of its own.
  void release() { (void)release_batch_lease(queue_, batch_); }

  EventQueue& queue_;
  const DeliveryContext& context_;
  StepClock clock_;
  ClaimedBatch batch_;
};

UploadResult wait_after(EventQueue& queue, const DeliveryContext& context, UploadOutcome outcome) {
  // After a delivered, blocked or lost batch another may be ready, so the next step runs at once
  // without asking the queue.
  if (outcome.kind != UploadOutcomeKind::idle && outcome.kind != UploadOutcomeKind::retried) {
    return Step{std::move(outcome), DeliveryWait{DeliveryWait::Kind::now}};
  }
  const std::uint64_t w3 = context.clock.now().wall_ms;
  QueueResult<std::optional<std::int64_t>> next = next_delivery_time(queue, w3, context.allowed);
  if (!next) return queue_failure(next.failure());
  if (!*next) return Step{std::move(outcome), DeliveryWait{DeliveryWait::Kind::idle}};
  const auto t = static_cast<std::uint64_t>(**next);
  if (t <= w3) return Step{std::move(outcome), DeliveryWait{DeliveryWait::Kind::now}};
  // Due in 90,000 ms gives a wait of 60,000, after which the next step looks again. The test above
  // keeps the wait at 1 or more.
  return Step{std::move(outcome), DeliveryWait{DeliveryWait::Kind::after, std::min(t - w3, kDeliveryWaitCapMs)}};
}

}  // namespace

// Keeps the top 53 bits, as many as a double holds exactly, scales them to a fraction and adds
// 0.5: 0 gives 0.5 and 2^63 gives 1.0.
double batch_retry_jitter(std::uint64_t random) {
  return static_cast<double>(random >> 11) * 0x1.0p-53 + 0.5;
}

std::optional<std::uint64_t> batch_retry_delay(std::uint32_t attempts, double x) {
  if (!std::isfinite(x) || x < 0.5 || x > 1.5) return std::nullopt;
  std::uint64_t base = kRetryCapMs;
  // Shifting a 64-bit value by 64 or more is undefined, so larger counts stay at the cap.
  if (attempts <= 63) {
    const std::uint64_t factor = std::uint64_t{1} << attempts;
    // Comparing the factor with 60 before multiplying rules out overflow. 3 attempts give 8,000,
    // or 10,000 with x = 1.25; 6 attempts give a factor of 64 and keep the 60,000 cap.
    if (factor <= kRetryCapMs / kRetryBaseMs) base = std::min(kRetryBaseMs * factor, kRetryCapMs);
  }
  const auto delay = static_cast<std::uint64_t>(std::floor(static_cast<double>(base) * x));
  return std::clamp<std::uint64_t>(delay, 1, kRetryDelayMaxMs);
}

Checked<std::pair<std::uint32_t, std::uint32_t>, RequestFailure> parse_batch_response(const HttpResponse& response) {
  const RequestFailure invalid{"invalid_response", response.status, false};
  const std::string_view bytes(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  Checked<std::string_view> text = json_check_document(bytes, limits::kBackEndResponse);
  if (!text) return invalid;
  std::optional<JsonValue> doc = json_parse_value(*text);
  if (!doc) return invalid;
  const JsonValue* accepted = nullptr;
  const JsonValue* duplicates = nullptr;
  if (doc->is_object()) {
    if (doc->size() != 2 || !doc->contains("accepted") || !doc->contains("duplicates")) return invalid;
    accepted = &(*doc)["accepted"];
    duplicates = &(*doc)["duplicates"];
  } else if (doc->is_array() && doc->size() == 2) {
    accepted = &(*doc)[0];
    duplicates = &(*doc)[1];
  } else {
    return invalid;
  }
  std::uint32_t counts[2] = {};
  const JsonValue* values[2] = {accepted, duplicates};
  for (int i = 0; i < 2; ++i) {
    const JsonValue& v = *values[i];
    if (v.is_number_unsigned()) {
      // The range is checked before the narrowing cast, so 2,147,483,648 is refused, not cut down.
      if (v.get<std::uint64_t>() > 2'147'483'647) return invalid;
      counts[i] = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      const std::int64_t n = v.get<std::int64_t>();
      if (n < 0 || n > 2'147'483'647) return invalid;
      counts[i] = static_cast<std::uint32_t>(n);
    } else {
      return invalid;
    }
  }
  return std::pair(counts[0], counts[1]);
}

UploadResult upload_event_batch(EventQueue& queue, const DeliveryContext& context) {
  if (!context.allowed[0] && !context.allowed[1] && !context.allowed[2]) {
    return Step{UploadOutcome{UploadOutcomeKind::disabled}, DeliveryWait{DeliveryWait::Kind::idle}};
  }
  // This one reading is both the time of the claim and the base for the step's later queue times.
  const StepClock clock{context.clock, context.clock.now()};
  QueueResult<std::optional<ClaimedBatch>> claimed = claim_batch(queue, clock.start.wall_ms, context.allowed);
  if (!claimed) return queue_failure(claimed.failure());
  if (!*claimed) return wait_after(queue, context, UploadOutcome{UploadOutcomeKind::idle});
  Checked<UploadOutcome, DeliveryError> outcome = Upload(queue, context, clock, std::move(**claimed)).run();
  if (!outcome) return outcome.failure();
  return wait_after(queue, context, std::move(*outcome));
}

}  // namespace mivo
