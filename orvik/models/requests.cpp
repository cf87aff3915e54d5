// See requests.h.
#include "orvik/models/requests.h"

namespace norvale::orvik::models {

// The order of these calls is the order in the written body, which the tests compare byte for
// byte.
void DescribeJson(json::Members& m, Registration& r) {
  m.Field("key", r.key);
  m.Field("install_id", r.install_id);
  m.Field("fcm_token", r.fcm_token);
  m.Field("tos", r.tos);
  m.Field("model", r.model);
  m.Field("serial_number", r.serial_number);
  m.Field("os_version", r.os_version);
  m.Field("key_type", r.key_type);
  m.Field("tunnel_type", r.tunnel_type);
  m.Field("locale", r.locale);
}

void DescribeJson(json::Members& m, DeviceUpdate& u) {
  m.Field("key", u.key);
  m.Field("key_type", u.key_type);
  m.Field("tunnel_type", u.tunnel_type);
  // The only optional member: an empty name is left out, not sent as "".
  m.Field("name", u.name, json::kOmitEmpty);
}

}  // namespace norvale::orvik::models
