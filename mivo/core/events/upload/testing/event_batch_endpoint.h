// The event batch route of the scripted back end: POST "/v1/events/batch"
// gunzipped within a bound, its signature checked by the back end, each event
// decoded, and an idempotency ledger by event ID that answers the true accepted
// and duplicate counts. Tests can script the next answers (a whole reply that
// leaves the ledger alone, or a receipt body sent after the ledger recorded the
// batch); holds go through the back end's own scripts.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mivo/testing/backend/scripted_backend.h"

namespace mivo::testing {

struct ReceivedBatch {
  std::vector<std::string> event_ids;
  std::vector<std::string> event_names;
  std::vector<std::uint64_t> sequences;
  std::string body;  // gunzipped
  std::uint32_t accepted = 0;
  std::uint32_t duplicates = 0;
};

class EventBatchEndpoint {
 public:
  explicit EventBatchEndpoint(ScriptedBackend& backend);

  // The next request is answered with `reply` and not recorded.
  void script_reply(BackendReply reply);
  // The next request is recorded, then answered 202 with `body`.
  void script_receipt(std::string body);

  std::vector<ReceivedBatch> batches() const;
  std::set<std::string> ledger() const;

 private:
  BackendReply handle(const BackendRequest& request);

  mutable std::mutex lock_;
  std::deque<BackendReply> replies_;
  std::deque<std::string> receipts_;
  std::set<std::string> ledger_;
  std::vector<ReceivedBatch> batches_;
};

// gzip to at most `limit` bytes; none when the member is broken or too large.
std::optional<std::string> gunzip_bounded(std::string_view gz, std::size_t limit);

}  // namespace mivo::testing
