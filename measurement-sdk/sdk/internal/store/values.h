// The queue file's JSON values: a user property (`Prop`, also the element of a
// property snapshot), the in-flight marker of a running upload (`Inflight`) and
// the client's persistent state (`State`, with its stored session record).
// Readers ignore members they do not know and keep defaults for missing ones; a
// member of the wrong JSON type fails. 64-bit integers are read and written
// exactly. Members are written in the order declared here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace norvale::msdk::store {

// One user property: either `str` (set by the app) or `integer` (the client's
// own numeric properties).
struct Prop {
  std::string name;                     // "n"
  std::optional<std::string> str;       // "s", left out when absent
  std::optional<std::int64_t> integer;  // "i", left out when absent
  std::int64_t set_ms = 0;              // "t": when it was set, ms since 1970 (UTC)
  bool operator==(const Prop&) const = default;
};
void DescribeJson(json::Members& m, Prop& p);

// The records of the upload that is out.
struct Inflight {
  std::vector<std::uint64_t> seqs;  // "seqs"
  std::int64_t started_ms = 0;      // "started_ms"
  bool operator==(const Inflight&) const = default;
};
void DescribeJson(json::Members& m, Inflight& i);

// The engagement session as stored; the in-memory foreground flag and its start
// time are not part of it.
struct SessionRecord {
  bool live = false;                  // "live"
  std::int64_t id = 0;                // "id"
  std::int64_t no = 0;                // "no"
  std::int64_t last_activity_ms = 0;  // "last_activity_ms"
  std::int64_t lte = 0;               // "lte": lifetime engagement
  std::int64_t se = 0;                // "se": engagement of the current session
  bool operator==(const SessionRecord&) const = default;
};
void DescribeJson(json::Members& m, SessionRecord& s);

// The client's persistent state, under meta "state". A default State is the
// state of a fresh file.
struct State {
  SessionRecord session;
  std::optional<std::vector<Prop>> props;  // null while never set
  std::uint64_t props_version = 0;
  std::map<std::string, std::int64_t> last_event_ms;
  std::int64_t seq = 1;
  std::int64_t delivery = 1;
  std::int64_t prev_start_ms = 0;
  std::int64_t prev_end_ms = 0;
  std::int64_t config_version = 0;
  std::int64_t config_fetched_ms = 0;
  std::int64_t config_attempt_ms = 0;
  std::int64_t last_attempt_ms = 0;
  std::int64_t last_success_ms = 0;
  std::int64_t backoff_level = 0;
  std::int64_t backoff_until_ms = 0;
  std::string last_app_version;  // left out when empty
  std::string last_os_version;   // left out when empty
  bool collection_disabled = false;
  bool retry_pending = false;  // left out when false
  std::map<std::string, std::int64_t> counts;
  bool operator==(const State&) const = default;
};
void DescribeJson(json::Members& m, State& s);

// Upper bound on a stored JSON value read back.
inline constexpr std::size_t kMaxJsonBytes = 16u << 20;

}  // namespace norvale::msdk::store
