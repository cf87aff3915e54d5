/*
 * Builds the evidence JSON value from a payload of borrowed views and references, which must stay
 * alive for the whole call. The schema version and platform come from constants, not from the
 * caller. Put order does not show in the canonical text, where challenge_id comes first.
 */
#include "mivo/core/paid/canonical/evidence_payload.h"

#include "mivo/core/paid/wire/paid_values.h"

namespace mivo {

JsonValue evidence_to_json_value(const PaidEvidencePayload& payload) {
  JsonValue object = JsonValue::object();
  json_value_put_u32(object, "schema_version", kEvidenceSchemaVersion);
  json_value_put_string(object, "platform", kEvidencePlatform);
  json_value_put_string(object, "challenge_id", payload.challenge_id);
  json_value_put_string(object, "installation_id", payload.installation_id);
  json_value_put_purpose(object, "purpose", payload.purpose);
  json_value_put_string(object, "subject_id", payload.subject_id);
  json_value_put_string(object, "observed_ip", payload.observed_ip);
  json_value_put_route_gate(object, "route_gate", payload.route_gate);
  json_value_put_ip_lookup(object, "ip_lookup", payload.ip_lookup);
  json_value_put_device_signals(object, "device_signals", payload.device_signals);
  return object;
}

}  // namespace mivo
