// The user-property snapshots: one JSON list per property version that some
// record may still need, kept under the version's 8-byte big-endian key.
#include <algorithm>

#include "measurement-sdk/sdk/internal/store/damaged.h"
#include "measurement-sdk/sdk/internal/store/tx.h"

namespace norvale::msdk::store {

Result<std::optional<std::vector<Prop>>> Tx::Snapshot(std::uint64_t version) {
  auto snapshots = bucket(kSnapshotsBucket);
  if (!snapshots.ok()) return snapshots.error();
  auto raw = (*snapshots)->Get(keyOf(version));
  if (!raw.ok()) return raw.error();
  // A version with no snapshot gives an empty optional, which callers can tell apart from a stored
  // list with no properties.
  if (!raw->has_value()) return std::optional<std::vector<Prop>>();
  std::vector<Prop> props;
  if (Error err = json::Read(**raw, props, {.max_bytes = kMaxJsonBytes})) {
    return Errorf("{}: snapshot {}: {}", ErrDamaged, version, err);
  }
  return std::optional<std::vector<Prop>>(std::move(props));
}

Error Tx::PutSnapshot(std::uint64_t version, const std::vector<Prop>& props) {
  auto snapshots = bucket(kSnapshotsBucket);
  if (!snapshots.ok()) return snapshots.error();
  return (*snapshots)->Put(keyOf(version), json::Write(props));
}

// Deletes the snapshots below the oldest record's version and those strictly between the newest
// record's version and `current`. With records from 3 to 5 and current 9, versions 0 to 2 and 6 to
// 8 go, while 3, 4, 5 and 9 stay. Only the two end records are read, so this relies on versions
// never falling as sequence numbers rise.
Error Tx::PruneSnapshots(std::uint64_t current) {
  auto events = bucket(kEventsBucket);
  if (!events.ok()) return events.error();
  auto snapshots = bucket(kSnapshotsBucket);
  if (!snapshots.ok()) return snapshots.error();

  // With no records both bounds stay at `current`: the first walk takes everything below it and
  // the second stops at once.
  std::uint64_t low = current, high = current;
  kv::Cursor ec = (*events)->NewCursor();
  NV_RETURN_IF_ERROR(ec.First());
  if (ec.Valid()) {
    auto first = decode(ec.Key(), ec.Value());
    if (!first.ok()) return first.error();
    NV_RETURN_IF_ERROR(ec.Last());
    auto last = decode(ec.Key(), ec.Value());
    if (!last.ok()) return last.error();
    low = first->props;
    high = last->props;
  }

  std::vector<std::string> doomed;
  kv::Cursor sc = (*snapshots)->NewCursor();
  const std::string low_key = keyOf(low);
  for (Error err = sc.First();; err = sc.Next()) {
    if (err) return err;
    // Comparing keys as strings orders them by number because they are big-endian and of equal
    // length.
    if (!sc.Valid() || sc.Key() >= low_key) break;
    doomed.emplace_back(sc.Key());
  }
  // Without this test high + 1 would wrap to 0, and the walk would start at the smallest version
  // and take snapshots still needed.
  if (high != UINT64_MAX) {  // nothing lies above the largest version
    const std::string current_key = keyOf(current);
    for (Error err = sc.Seek(keyOf(high + 1));; err = sc.Next()) {
      if (err) return err;
      if (!sc.Valid() || sc.Key() >= current_key) break;
      doomed.emplace_back(sc.Key());
    }
  }
  // Deleting waits until both walks are over, so the bucket does not change under the cursor.
  for (const std::string& key : doomed) NV_RETURN_IF_ERROR((*snapshots)->Delete(key));
  return {};
}

}  // namespace norvale::msdk::store
