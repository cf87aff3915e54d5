/*
 * Reads and writes the state, the in-flight marker and the record count, and walks and deletes the
 * queued records, all inside one key-value transaction. Apart from clearBuckets, the operations
 * find their bucket through bucket(), which reports a missing one as ErrDamaged; errors of the
 * key-value store itself pass through unchanged. The count is stored apart from the records, so
 * Delete has to change both. After an error the transaction must be rolled back, or the two could
 * disagree.
 */
#include "measurement-sdk/sdk/internal/store/tx.h"

#include "measurement-sdk/sdk/internal/store/damaged.h"

namespace norvale::msdk::store {
namespace {

constexpr std::string_view kMeta = "meta";
constexpr std::string_view kStateKey = "state";
constexpr std::string_view kInflightKey = "inflight";
constexpr std::string_view kCountKey = "count";

}  // namespace

Result<kv::Bucket*> Tx::bucket(std::string_view name) {
  auto b = tx_.GetBucket(name);
  if (!b.ok()) return b.error();
  // The lookup succeeds with a null pointer when the bucket does not exist, so this is checked
  // apart from the error.
  if (*b == nullptr) return Errorf("{}: bucket {} is missing", ErrDamaged, name);
  return *b;
}

Error Tx::clearBuckets() {
  for (std::string_view name : {kEventsBucket, kSnapshotsBucket, kMeta}) {
    NV_RETURN_IF_ERROR(tx_.DeleteBucket(name));
    auto b = tx_.CreateBucket(name);
    if (!b.ok()) return b.error();
  }
  return {};
}

Result<std::uint64_t> Tx::eventsSequence() {
  auto events = bucket(kEventsBucket);
  if (!events.ok()) return events.error();
  return (*events)->Sequence();
}

Result<store::State> Tx::State() {
  auto meta = bucket(kMeta);
  if (!meta.ok()) return meta.error();
  auto raw = (*meta)->Get(kStateKey);
  if (!raw.ok()) return raw.error();
  store::State s;
  // A file without a stored state is normal and not damage.
  if (!raw->has_value()) return s;
  if (Error err = json::Read(**raw, s, {.max_bytes = kMaxJsonBytes})) {
    return Errorf("{}: state: {}", ErrDamaged, err);
  }
  return s;
}

Error Tx::PutState(const store::State& state) {
  auto meta = bucket(kMeta);
  if (!meta.ok()) return meta.error();
  return (*meta)->Put(kStateKey, json::Write(state));
}

Error Tx::ForEach(const std::function<bool(const Record&)>& fn) {
  auto events = bucket(kEventsBucket);
  if (!events.ok()) return events.error();
  kv::Cursor c = (*events)->NewCursor();
  for (Error err = c.First();; err = c.Next()) {
    // The error comes before the validity check, so that a failed step is not taken for the end of
    // the bucket.
    if (err) return err;
    if (!c.Valid()) return {};
    auto r = decode(c.Key(), c.Value());
    if (!r.ok()) return r.error();
    if (!fn(*r)) return {};
  }
}

Result<std::uint64_t> Tx::Count() {
  auto meta = bucket(kMeta);
  if (!meta.ok()) return meta.error();
  auto raw = (*meta)->Get(kCountKey);
  if (!raw.ok()) return raw.error();
  if (!raw->has_value() || (*raw)->size() != 8) return std::uint64_t{0};
  return keyNumber(**raw);
}

Error Tx::setCount(std::uint64_t n) {
  auto meta = bucket(kMeta);
  if (!meta.ok()) return meta.error();
  return (*meta)->Put(kCountKey, keyOf(n));
}

Error Tx::Delete(std::span<const std::uint64_t> seqs) {
  auto events = bucket(kEventsBucket);
  if (!events.ok()) return events.error();
  auto count = Count();
  if (!count.ok()) return count.error();
  std::uint64_t n = *count;
  for (std::uint64_t seq : seqs) {
    const std::string key = keyOf(seq);
    // Looked up first so that only records that exist lower the count. With a count of 5 and seqs
    // 2, 2 and 9, where 9 does not exist, the second 2 is no longer found either, and the count
    // becomes 4.
    auto found = (*events)->Get(key);
    if (!found.ok()) return found.error();
    if (!found->has_value()) continue;
    NV_RETURN_IF_ERROR((*events)->Delete(key));
    if (n > 0) --n;  // a count below the records it stands for is not taken below zero
  }
  return setCount(n);
}

Result<std::optional<store::Inflight>> Tx::Inflight() {
  auto meta = bucket(kMeta);
  if (!meta.ok()) return meta.error();
  auto raw = (*meta)->Get(kInflightKey);
  if (!raw.ok()) return raw.error();
  if (!raw->has_value()) return std::optional<store::Inflight>();
  store::Inflight in;
  if (Error err = json::Read(**raw, in, {.max_bytes = kMaxJsonBytes})) {
    return Errorf("{}: inflight: {}", ErrDamaged, err);
  }
  return std::optional<store::Inflight>(std::move(in));
}

Error Tx::PutInflight(std::span<const std::uint64_t> seqs, std::int64_t started_ms) {
  auto meta = bucket(kMeta);
  if (!meta.ok()) return meta.error();
  // Replaces the earlier marker as a whole; sequences are not merged into it.
  const store::Inflight in{.seqs = {seqs.begin(), seqs.end()}, .started_ms = started_ms};
  return (*meta)->Put(kInflightKey, json::Write(in));
}

Error Tx::ClearInflight() {
  auto meta = bucket(kMeta);
  if (!meta.ok()) return meta.error();
  return (*meta)->Delete(kInflightKey);
}

}  // namespace norvale::msdk::store
