// The start-up evidence the host may pass when it starts a runtime: an incoming
// referral link, a referral code, the installer's hand-off token and debug
// overrides for paid evidence. Read once per start; the start checks the values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mivo/core/checked.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/wire/record.h"

namespace mivo {

struct InstallerTokenWire {
  std::string token;   // the hand-off token
  std::string source;  // where it was found

  static constexpr std::string_view wire_name = "InstallerTokenWire";
  static constexpr auto wire_members() {
    return std::tuple{wire::member("token", &InstallerTokenWire::token),
                      wire::member("source", &InstallerTokenWire::source)};
  }
  friend bool operator==(const InstallerTokenWire&, const InstallerTokenWire&) = default;
};

struct EvidenceWire {
  std::uint32_t schema_version = 0;
  std::optional<std::string> incoming_link;
  std::optional<std::string> referral_code;
  std::optional<InstallerTokenWire> installer_token;
  // Held as parsed; paid_check_overrides reads and checks it.
  std::optional<JsonValue> paid_evidence_overrides;

  static constexpr std::string_view wire_name = "EvidenceWire";
  static constexpr auto wire_members() {
    using wire::member;
    using wire::WhenAbsent;
    return std::tuple{member("schema_version", &EvidenceWire::schema_version),
                      member("incoming_link", &EvidenceWire::incoming_link, WhenAbsent::left_out),
                      member("referral_code", &EvidenceWire::referral_code, WhenAbsent::left_out),
                      member("installer_token", &EvidenceWire::installer_token, WhenAbsent::left_out),
                      member("paid_evidence_overrides", &EvidenceWire::paid_evidence_overrides, WhenAbsent::left_out)};
  }
  friend bool operator==(const EvidenceWire&, const EvidenceWire&) = default;
};

// Through the bounded frame with the limit 8,192 bytes; a refused member list is
// "JSON does not match its schema".
Checked<EvidenceWire> json_decode_evidence_wire(std::string_view bytes);

}  // namespace mivo
