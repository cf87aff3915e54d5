/*
 * Lists the JSON members of each stored struct once, for reading and writing alike, with State
 * reaching the session and the properties through their own overloads. The names are the file
 * format: if "seq" were renamed, a stored 7 would be skipped as unknown and read back as the
 * default 1.
 */
#include "measurement-sdk/sdk/internal/store/values.h"

namespace norvale::msdk::store {

void DescribeJson(json::Members& m, Prop& p) {
  m.Field("n", p.name);
  // Both value members are optional, so a property written with only one of them leaves the other
  // out.
  m.Field("s", p.str, json::kOmitEmpty);
  m.Field("i", p.integer, json::kOmitEmpty);
  m.Field("t", p.set_ms);
}

void DescribeJson(json::Members& m, Inflight& i) {
  m.Field("seqs", i.seqs);
  m.Field("started_ms", i.started_ms);
}

void DescribeJson(json::Members& m, SessionRecord& s) {
  m.Field("live", s.live);
  m.Field("id", s.id);
  m.Field("no", s.no);
  m.Field("last_activity_ms", s.last_activity_ms);
  m.Field("lte", s.lte);
  m.Field("se", s.se);
}

void DescribeJson(json::Members& m, State& s) {
  m.Field("session", s.session);
  m.Field("props", s.props);
  m.Field("props_version", s.props_version);
  m.Field("last_event_ms", s.last_event_ms);
  m.Field("seq", s.seq);
  m.Field("delivery", s.delivery);
  m.Field("prev_start_ms", s.prev_start_ms);
  m.Field("prev_end_ms", s.prev_end_ms);
  m.Field("config_version", s.config_version);
  m.Field("config_fetched_ms", s.config_fetched_ms);
  m.Field("config_attempt_ms", s.config_attempt_ms);
  m.Field("last_attempt_ms", s.last_attempt_ms);
  m.Field("last_success_ms", s.last_success_ms);
  m.Field("backoff_level", s.backoff_level);
  m.Field("backoff_until_ms", s.backoff_until_ms);
  m.Field("last_app_version", s.last_app_version, json::kOmitEmpty);
  m.Field("last_os_version", s.last_os_version, json::kOmitEmpty);
  m.Field("collection_disabled", s.collection_disabled);
  // Left out when false, unlike collection_disabled, which is written either way.
  m.Field("retry_pending", s.retry_pending, json::kOmitEmpty);
  m.Field("counts", s.counts);
}

}  // namespace norvale::msdk::store
