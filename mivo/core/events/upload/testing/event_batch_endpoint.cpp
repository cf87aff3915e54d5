/*
 * Answers event batch uploads in fixed stages: a scripted reply ends the request at once;
 * otherwise the headers, gzip body, JSON shape, events and installation header are checked in
 * turn, and only a batch that passes them reaches the ledger. Event IDs stay in the ledger between
 * requests, so a resent batch counts as duplicates. One mutex guards the scripts, ledger and
 * stored batches, so a test can queue answers or take copies of the results while requests are
 * served.
 */
#include "mivo/core/events/upload/testing/event_batch_endpoint.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "mivo/core/events/upload/batch_upload.h"
#include "mivo/core/wire/event/event.h"

namespace mivo::testing {
namespace {

// The code goes into the JSON unescaped, so callers must pass plain words without quotes or
// backslashes.
BackendReply error(std::uint32_t status, std::string_view code) {
  return BackendReply{status, {{"Content-Type", "application/json"}}, "{\"error\":\"" + std::string(code) + "\"}"};
}

}  // namespace

std::optional<std::string> gunzip_bounded(std::string_view gz, std::size_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only the gzip format, with its header and
  // checksum trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, sizeof buffer - z.avail_out);
    // Checked after each chunk, so a small body that expands enormously is stopped at most 16384
    // bytes past the limit.
    if (out.size() > limit) break;
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated member
  }
  // Input left over after the end of the member makes the body invalid, as does a stream that
  // never reached its end.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && out.size() <= limit;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

EventBatchEndpoint::EventBatchEndpoint(ScriptedBackend& backend) {
  // The route captures `this`, so the endpoint must stay at its address for as long as the backend
  // may call it.
  backend.route("POST", kEventBatchPath, [this](const BackendRequest& r) { return handle(r); }, true);
}

void EventBatchEndpoint::script_reply(BackendReply reply) {
  std::lock_guard lock(lock_);
  replies_.push_back(std::move(reply));
}

void EventBatchEndpoint::script_receipt(std::string body) {
  std::lock_guard lock(lock_);
  receipts_.push_back(std::move(body));
}

std::vector<ReceivedBatch> EventBatchEndpoint::batches() const {
  std::lock_guard lock(lock_);
  return batches_;
}

std::set<std::string> EventBatchEndpoint::ledger() const {
  std::lock_guard lock(lock_);
  return ledger_;
}

BackendReply EventBatchEndpoint::handle(const BackendRequest& request) {
  std::lock_guard lock(lock_);
  // Scripted replies are used up first in, first out, one per request, before even the headers are
  // looked at.
  if (!replies_.empty()) {
    BackendReply reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  if (request.header("content-type") != "application/json" || request.header("content-encoding") != "gzip") {
    return error(415, "invalid_request");
  }
  const std::optional<std::string> body = gunzip_bounded(request.body, 1'048'576);
  if (!body) return error(400, "invalid_request");
  // With exceptions turned off, malformed JSON yields a discarded value, which the object test
  // below refuses.
  const nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
  if (!doc.is_object() || doc.size() != 1 || !doc.contains("events") || !doc["events"].is_array() ||
      doc["events"].empty() || doc["events"].size() > 500) {
    return error(400, "invalid_request");
  }
  ReceivedBatch batch;
  batch.body = *body;
  for (const nlohmann::json& e : doc["events"]) {
    Checked<DecodedEvent> decoded = event_decode_stored(e.dump());
    // One bad event refuses the whole batch; the ledger is still untouched, so a corrected resend
    // is not counted as duplicates.
    if (!decoded) return error(400, "invalid_event");
    batch.event_ids.push_back(decoded->event.event_id);
    batch.event_names.push_back(decoded->event.event_name);
    batch.sequences.push_back(decoded->event.sequence);
  }
  if (request.header("x-referral-installation-id") != doc["events"][0].value("installation_id", "")) {
    return error(403, "installation_mismatch");
  }
  for (const std::string& id : batch.event_ids) {
    // Repeats inside one batch count too: IDs a, b, a on an empty ledger give 2 accepted and 1
    // duplicate.
    if (ledger_.insert(id).second) ++batch.accepted;
    else ++batch.duplicates;
  }
  // Built before the batch is moved into the list, while its counts are still readable here.
  std::string receipt = "{\"accepted\":" + std::to_string(batch.accepted) +
                        ",\"duplicates\":" + std::to_string(batch.duplicates) + "}";
  batches_.push_back(std::move(batch));
  if (!receipts_.empty()) {
    receipt = std::move(receipts_.front());
    receipts_.pop_front();
  }
  return BackendReply{202, {{"Content-Type", "application/json"}}, std::move(receipt)};
}

}  // namespace mivo::testing
