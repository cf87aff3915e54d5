/*
 * Turns untrusted override JSON into PaidOverrides, stopping at the first failure: the outer
 * shape, then the device signals, then the address, and last whether anything was named.
 */
#include "mivo/core/wire/paid/paid_overrides.h"

#include <utility>

#include "mivo/core/wire/paid/ip_literal.h"

namespace mivo {

namespace {

constexpr Failure kAddressInvalid{"overriding lookup address must be an IPv4 or IPv6 literal"};

}  // namespace

Checked<std::string> canonical_lookup_address(std::string_view text) {
  // An invalid address has no text, so this one check covers parsing and formatting.
  std::optional<std::string> standard = ip_address_text(ip_parse_canonical(text));
  if (!standard) return kAddressInvalid;
  return std::move(*standard);
}

Checked<PaidOverrides> paid_check_overrides(const JsonValue& value) {
  wire::ReadResult<OverridesWire> wire_form = evidence_overrides_from_value(value);
  if (!wire_form) return Failure{"paid evidence overrides do not match their schema"};
  OverridesWire& o = *wire_form;

  PaidOverrides checked{.route_gate = o.route_gate, .tpm_attestation = o.tpm_attestation};
  if (o.device_signals) {
    // Read separately from the outer record, so bad signals get their own message.
    wire::ReadResult<WindowsDeviceSignals> signals = device_signals_from_value(*o.device_signals);
    if (!signals) return Failure{"overriding device signals do not match their schema"};
    // Values are refused here, not normalised: build 9600 fails instead of becoming 10240.
    if (!device_signals_within_bounds(*signals)) return Failure{"overriding device signals are out of bounds"};
    checked.device_signals = std::move(signals).value();
  }
  if (o.lookup_address) {
    Checked<std::string> address = canonical_lookup_address(*o.lookup_address);
    if (!address) return address.failure();
    checked.lookup_address = std::move(address).value();
  }
  // Null and absent members both end up empty, so an object of nulls fails too.
  if (!checked.lookup_address && !checked.device_signals && !checked.route_gate && !checked.tpm_attestation) {
    return Failure{"paid evidence overrides name no override"};
  }
  return checked;
}

}  // namespace mivo
