// One read-write transaction on the queue file, with every operation the
// client's core performs on its three buckets: "events" (the queued records,
// oldest first), "snapshots" (the user properties each record's version needs)
// and "meta" (the state, the in-flight marker and the record count). A Tx lives
// only inside Store::Update; what it changes commits or rolls back as a whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "measurement-sdk/sdk/internal/kv/tx.h"
#include "measurement-sdk/sdk/internal/store/record.h"
#include "measurement-sdk/sdk/internal/store/values.h"

namespace norvale::msdk::store {

// The names of the record and snapshot buckets.
inline constexpr std::string_view kEventsBucket = "events";
inline constexpr std::string_view kSnapshotsBucket = "snapshots";

// Above this many records, Append evicts old ones.
inline constexpr std::uint64_t kMaxRecords = 50'000;

// What Append did: the records it evicted, counted up to a failure.
struct [[nodiscard]] Appended {
  std::uint64_t evicted = 0;
  Error err;
};

class Tx {
 public:
  explicit Tx(kv::Tx& tx) : tx_(tx) {}

  // The state under meta "state", decoded over the defaults; the default state
  // when there is none.
  Result<store::State> State();
  Error PutState(const store::State& state);

  // Adds `record` under the next sequence value (its seq is ignored); above
  // 50,000 records evicts bulk records that are not kept, then any that are not
  // kept, never at or below the highest in-flight sequence.
  Appended Append(const Record& record);
  // Visits the records oldest first while `fn` answers true.
  Error ForEach(const std::function<bool(const Record&)>& fn);
  // Deletes the records that exist among `seqs` and lowers the count by their number.
  Error Delete(std::span<const std::uint64_t> seqs);
  // The number of records (meta "count"); 0 when it is not 8 bytes.
  Result<std::uint64_t> Count();

  // The property snapshot of `version`; absent when there is none.
  Result<std::optional<std::vector<Prop>>> Snapshot(std::uint64_t version);
  Error PutSnapshot(std::uint64_t version, const std::vector<Prop>& props);
  // Deletes the snapshots below the first record's version and those between
  // the last record's version and `current`; `current` and later stay.
  Error PruneSnapshots(std::uint64_t current);

  // The in-flight marker; absent when no upload is out.
  Result<std::optional<store::Inflight>> Inflight();
  Error PutInflight(std::span<const std::uint64_t> seqs, std::int64_t started_ms);
  Error ClearInflight();

  // The "events" bucket's sequence counter (the highest key ever handed out).
  Result<std::uint64_t> eventsSequence();

 private:
  friend class Store;

  // Deletes "events", "snapshots" and "meta" in this order, making each again
  // empty right after; the new "events" sequence starts from zero.
  Error clearBuckets();
  Result<kv::Bucket*> bucket(std::string_view name);
  Error setCount(std::uint64_t n);
  // The first record after sequence `after` for which `want` holds.
  Result<std::optional<Record>> oldest(std::uint64_t after, bool (*want)(const Record&));
  // Deletes the evicted record's snapshot when no neighbour shares its version
  // and it is not the current one.
  Error dropSnapshot(const Record& victim, std::uint64_t current);

  kv::Tx& tx_;
};

}  // namespace norvale::msdk::store
