// The debug overrides a host may pass in its start-up evidence for paid
// evidence: device signals, the route gate, a local TPM test outcome and the
// address the IP lookup asks about. They are checked strictly at every start;
// the checked form holds the address in its one standard text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mivo/core/checked.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/paid/device_signals.h"
#include "mivo/core/wire/reader.h"
#include "mivo/core/wire/record.h"

namespace mivo {

struct OverridesWire {
  std::optional<JsonValue> device_signals;  // checked later as WindowsDeviceSignals
  std::optional<RouteGate> route_gate;
  std::optional<LocalTestTpm> tpm_attestation;
  std::optional<std::string> lookup_address;

  static constexpr std::string_view wire_name = "OverridesWire";
  static constexpr bool wire_array_drops_trailing_optionals = true;
  static constexpr auto wire_members() {
    using wire::member;
    using O = OverridesWire;
    return std::tuple{member("device_signals", &O::device_signals), member("route_gate", &O::route_gate),
                      member("tpm_attestation", &O::tpm_attestation), member("lookup_address", &O::lookup_address)};
  }
  friend bool operator==(const OverridesWire&, const OverridesWire&) = default;
};

// The checked overrides; at least one member is present.
struct PaidOverrides {
  std::optional<std::string> lookup_address;  // dotted IPv4 or RFC 5952 IPv6
  std::optional<WindowsDeviceSignals> device_signals;
  std::optional<RouteGate> route_gate;
  std::optional<LocalTestTpm> tpm_attestation;
  friend bool operator==(const PaidOverrides&, const PaidOverrides&) = default;
};

inline wire::ReadResult<OverridesWire> evidence_overrides_from_value(const JsonValue& value) {
  return wire::read_record<OverridesWire>(value);
}

// The standard text of an IP literal of at most 45 bytes: IPv4 dotted decimal
// (no leading zeros), IPv6 in RFC 5952 form, an IPv4-mapped IPv6 address as its
// IPv4 address. No brackets, port or zone. Else "overriding lookup address must
// be an IPv4 or IPv6 literal".
Checked<std::string> canonical_lookup_address(std::string_view text);

// "paid evidence overrides do not match their schema", "overriding device
// signals do not match their schema", "overriding device signals are out of
// bounds", the lookup address failure, "paid evidence overrides name no override".
Checked<PaidOverrides> paid_check_overrides(const JsonValue& value);

}  // namespace mivo
