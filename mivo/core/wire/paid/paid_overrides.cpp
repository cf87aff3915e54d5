#include "mivo/core/wire/paid/paid_overrides.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace mivo {

namespace {

constexpr Failure kAddressInvalid{"overriding lookup address must be an IPv4 or IPv6 literal"};

}  // namespace

Checked<std::string> canonical_lookup_address(std::string_view text) {
  // The bound comes before any parsing; 45 bytes hold the longest IPv6 text.
  if (text.empty() || text.size() > 45) return kAddressInvalid;
  char input[46];
  std::memcpy(input, text.data(), text.size());
  input[text.size()] = '\0';
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return kAddressInvalid;

  char output[INET6_ADDRSTRLEN];
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, input, v4.data()) == 1) {
    if (inet_ntop(AF_INET, v4.data(), output, sizeof output) == nullptr) return kAddressInvalid;
    return std::string(output);
  }
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, input, v6.data()) != 1) return kAddressInvalid;
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6.begin())) {
    if (inet_ntop(AF_INET, v6.data() + 12, output, sizeof output) == nullptr) return kAddressInvalid;
  } else if (inet_ntop(AF_INET6, v6.data(), output, sizeof output) == nullptr) {
    return kAddressInvalid;
  }
  return std::string(output);
}

Checked<PaidOverrides> paid_check_overrides(const JsonValue& value) {
  wire::ReadResult<OverridesWire> wire_form = evidence_overrides_from_value(value);
  if (!wire_form) return Failure{"paid evidence overrides do not match their schema"};
  OverridesWire& o = *wire_form;

  PaidOverrides checked{.route_gate = o.route_gate, .tpm_attestation = o.tpm_attestation};
  if (o.device_signals) {
    wire::ReadResult<WindowsDeviceSignals> signals = device_signals_from_value(*o.device_signals);
    if (!signals) return Failure{"overriding device signals do not match their schema"};
    if (!device_signals_within_bounds(*signals)) return Failure{"overriding device signals are out of bounds"};
    checked.device_signals = std::move(signals).value();
  }
  if (o.lookup_address) {
    Checked<std::string> address = canonical_lookup_address(*o.lookup_address);
    if (!address) return address.failure();
    checked.lookup_address = std::move(address).value();
  }
  if (!checked.lookup_address && !checked.device_signals && !checked.route_gate && !checked.tpm_attestation) {
    return Failure{"paid evidence overrides name no override"};
  }
  return checked;
}

}  // namespace mivo
