// The event envelope: one self-contained JSON document per analytics event
// (custom events, activity and the library's own lifecycle events). An envelope
// is checked and written as exact canonical bytes, which the event queue stores
// and the batch upload sends; the strict reader gives an envelope back from
// stored bytes, checks it again and re-encodes it so the queue can compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/checked.h"
#include "mivo/core/json/event_properties.h"
#include "mivo/core/time/utc_instant.h"

namespace mivo {

// Largest canonical envelope, equal to the upper end of the queue's payload column.
inline constexpr std::size_t kEventMaxBytes = 32'768;
// Largest integer a JavaScript reader holds exactly: 2^53 - 1.
inline constexpr std::uint64_t kEventSafeIntegerMax = 9'007'199'254'740'991;
inline constexpr std::size_t kEventMaxProperties = 100;
inline constexpr std::size_t kEventMaxPropertyTextBytes = 1'024;

// Members in the order they are written; optional members absent are left out.
struct StoredEvent {
  std::int32_t schema_version = 1;
  std::string event_id;
  std::string idempotency_key;
  std::string installation_id;
  std::string event_name;
  UtcInstant occurred_at = UtcInstant::from_unix_millis(0).value();
  std::uint64_t sequence = 0;
  std::optional<std::string> session_id;
  std::vector<EventProperty> properties;
  std::optional<std::string> customer_user_id;
  std::optional<std::string> event_type;
  std::optional<std::uint64_t> session_index;
  std::optional<std::string> app_version;
  std::optional<std::string> os_version;
  std::optional<std::string> sdk_version;
  std::optional<std::string> platform_version;
  std::optional<std::uint64_t> policy_version;
  std::optional<std::uint64_t> config_version;
  friend bool operator==(const StoredEvent&, const StoredEvent&) = default;
};

// Runs every envelope check, first failure wins, then writes the canonical bytes
// (at most kEventMaxBytes, else "event exceeds 32 KiB").
Checked<std::string> event_encode(const StoredEvent& event);

struct DecodedEvent {
  StoredEvent event;
  std::string canonical;  // event_encode of `event`; may differ from the stored bytes
};

// Reads stored bytes strictly; size is checked before any parsing and the
// envelope is re-encoded last.
Checked<DecodedEvent> event_decode_stored(std::string_view stored);

// Member number 0..17 in writing order, or an "unknown field" failure.
Checked<std::size_t> event_field_from_name(std::string_view name);

// True when each present version text is clean text of 1 to 64 bytes.
bool event_versions_valid(const std::optional<std::string>& app_version, const std::optional<std::string>& os_version,
                          const std::optional<std::string>& sdk_version,
                          const std::optional<std::string>& platform_version);

// Whether an entry before `end` is named `name` (byte comparison).
bool property_list_contains(const std::vector<EventProperty>& properties, std::size_t end, std::string_view name);

bool text_has_nul(std::string_view text);

// The float text of property values: shortest round-trip digits written the way
// the back end's Java reader prints doubles ("1.0E7", "0.001", "-0.0").
// The value must be finite.
std::string event_format_float(double value);

}  // namespace mivo
