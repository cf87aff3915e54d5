// Appending records, and evicting old ones once the queue passes 50,000: bulk
// records first, then any that are not marked keep, always after the records of
// the running upload. The count lives in meta "count" so nothing here counts the
// bucket; its arithmetic saturates, since a damaged count must not wrap.
#include <algorithm>

#include "measurement-sdk/sdk/internal/store/tx.h"

namespace norvale::msdk::store {
namespace {

bool bulkNotKept(const Record& r) { return r.bulk && !r.keep; }
bool notKept(const Record& r) { return !r.keep; }

}  // namespace

Appended Tx::Append(const Record& record) {
  auto events = bucket(kEventsBucket);
  if (!events.ok()) return {.err = events.error()};
  auto seq = (*events)->NextSequence();
  if (!seq.ok()) return {.err = seq.error()};
  auto value = encode(record);
  if (!value.ok()) return {.err = value.error()};
  if (Error err = (*events)->Put(keyOf(*seq), *value)) return {.err = err};

  auto count = Count();
  if (!count.ok()) return {.err = count.error()};
  std::uint64_t n = *count == UINT64_MAX ? *count : *count + 1;
  std::uint64_t evicted = 0;
  if (n > kMaxRecords) {
    auto inflight = Inflight();
    if (!inflight.ok()) return {.err = inflight.error()};
    std::uint64_t after = 0;
    if (*inflight && !(*inflight)->seqs.empty()) {
      after = *std::max_element((*inflight)->seqs.begin(), (*inflight)->seqs.end());
    }
    while (n > kMaxRecords) {
      auto victim = oldest(after, bulkNotKept);
      if (victim.ok() && !*victim) victim = oldest(after, notKept);
      if (!victim.ok()) return {.evicted = evicted, .err = victim.error()};
      if (!*victim) break;
      if (Error err = (*events)->Delete(keyOf((*victim)->seq))) return {.evicted = evicted, .err = err};
      if (Error err = dropSnapshot(**victim, record.props)) return {.evicted = evicted, .err = err};
      --n;
      ++evicted;
    }
  }
  return {.evicted = evicted, .err = setCount(n)};
}

Result<std::optional<Record>> Tx::oldest(std::uint64_t after, bool (*want)(const Record&)) {
  if (after == UINT64_MAX) return std::optional<Record>();  // nothing lies after the largest key
  auto events = bucket(kEventsBucket);
  if (!events.ok()) return events.error();
  kv::Cursor c = (*events)->NewCursor();
  for (Error err = c.Seek(keyOf(after + 1));; err = c.Next()) {
    if (err) return err;
    if (!c.Valid()) return std::optional<Record>();
    auto r = decode(c.Key(), c.Value());
    if (!r.ok()) return r.error();
    if (want(*r)) return std::optional<Record>(std::move(*r));
  }
}

Error Tx::dropSnapshot(const Record& victim, std::uint64_t current) {
  if (victim.props == current) return {};
  auto events = bucket(kEventsBucket);
  if (!events.ok()) return events.error();

  // The victim is gone: its neighbours are the first record at or after its key
  // and the one before that (the last record when nothing follows).
  kv::Cursor c = (*events)->NewCursor();
  NV_RETURN_IF_ERROR(c.Seek(keyOf(victim.seq)));
  std::optional<std::pair<std::string, std::string>> next, prev;
  if (c.Valid()) {
    next.emplace(c.Key(), c.Value());
    NV_RETURN_IF_ERROR(c.Prev());
  } else {
    NV_RETURN_IF_ERROR(c.Last());
  }
  if (c.Valid()) prev.emplace(c.Key(), c.Value());

  for (const auto* neighbour : {&prev, &next}) {
    if (!*neighbour) continue;
    auto r = decode((*neighbour)->first, (*neighbour)->second);
    if (!r.ok()) return r.error();
    if (r->props == victim.props) return {};
  }
  auto snapshots = bucket(kSnapshotsBucket);
  if (!snapshots.ok()) return snapshots.error();
  return (*snapshots)->Delete(keyOf(victim.props));
}

}  // namespace norvale::msdk::store
