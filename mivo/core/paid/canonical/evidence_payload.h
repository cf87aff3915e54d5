// The paid-evidence object as the evidence round sends it: a read-only view over
// values the round holds, and its JSON value (platform "windows").
#pragma once

#include <string_view>

#include "mivo/core/json/json_value.h"
#include "mivo/core/paid/wire/paid_records.h"
#include "mivo/core/wire/paid/device_signals.h"

namespace mivo {

struct PaidEvidencePayload {
  std::string_view challenge_id;
  std::string_view installation_id;
  SubjectPurpose purpose = SubjectPurpose::install;
  std::string_view subject_id;
  std::string_view observed_ip;
  RouteGate route_gate = RouteGate::unavailable;
  const IpLookupResult& ip_lookup;
  const WindowsDeviceSignals& device_signals;
};

inline constexpr std::string_view kEvidencePlatform = "windows";
inline constexpr std::uint32_t kEvidenceSchemaVersion = 1;

// The evidence object; every member goes in through the value builders, so
// enumerations are their texts and absent optional values are null.
JsonValue evidence_to_json_value(const PaidEvidencePayload& payload);

}  // namespace mivo
