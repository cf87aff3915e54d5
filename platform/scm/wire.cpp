/*
 * Ties each field of a request and a reply to its JSON member name, with one overload per message
 * type. Fields that only some operations use carry kOmitEmpty, which keeps a line down to what its
 * operation needs.
 */
#include "platform/scm/wire.h"

namespace norvale::platform::scm {

void DescribeJson(json::Members& m, Request& r) {
  m.Field("op", r.op);
  m.Field("name", r.name, json::kOmitEmpty);
  m.Field("access", r.access, json::kOmitEmpty);
  m.Field("config", r.config, json::kOmitEmpty);
  m.Field("change", r.change, json::kOmitEmpty);
  m.Field("failureActions", r.failure_actions, json::kOmitEmpty);
  m.Field("flag", r.flag, json::kOmitEmpty);
  m.Field("security", r.security, json::kOmitEmpty);
  m.Field("control", r.control, json::kOmitEmpty);
  m.Field("eventType", r.event_type, json::kOmitEmpty);
}

void DescribeJson(json::Members& m, Reply& r) {
  // Has no kOmitEmpty, because 0 is a meaningful answer here: success.
  m.Field("code", r.code);
  m.Field("config", r.config, json::kOmitEmpty);
  m.Field("failureActions", r.failure_actions, json::kOmitEmpty);
  m.Field("flag", r.flag, json::kOmitEmpty);
  m.Field("security", r.security, json::kOmitEmpty);
  m.Field("status", r.status, json::kOmitEmpty);
}

}  // namespace norvale::platform::scm
