// Attempt keys of paid-evidence subjects ("paid-", the purpose, "-", a random
// version-4 UUID) and the read-only status view of a subject that the
// diagnostic snapshot lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mivo/core/host/host_crypto.h"
#include "mivo/core/paid/wire/paid_records.h"

namespace mivo {

// 49 characters for an install subject, 52 for a conversion.
std::string paid_new_attempt_key(const HostCrypto& crypto, SubjectPurpose purpose);

struct PaidSubjectView {
  std::string purpose;
  std::optional<std::string> event_name;
  std::string phase;  // "scheduled", "decided" or "failed"
  std::uint32_t collections = 0;
  // Absent before the first decision (a fresh subject has none).
  std::optional<std::string> decision_state;
  std::vector<std::string> decision_states;
  std::optional<std::string> route_gate;
  std::optional<std::string> lookup_status;
  std::optional<std::string> last_failure_code;
  friend bool operator==(const PaidSubjectView&, const PaidSubjectView&) = default;
};

PaidSubjectView paid_subject_view(const Subject& subject);

}  // namespace mivo
