// Stand-ins for the pieces of the wire documents and of the paid-evidence
// subsystem that the start-up evidence check uses, until those modules are
// wired in here: the `EvidenceWire` and `InstallerTokenWire` member lists, the
// referral code rule with its normalisation, and the paid-evidence overrides
// check (reduced to its object and "names no override" rules).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mivo/core/checked.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/wire/record.h"

namespace mivo::seam {

struct InstallerTokenWire {
  std::string token;
  std::string source;
  static constexpr std::string_view wire_name = "InstallerTokenWire";
  static constexpr auto wire_members() {
    return std::tuple{wire::member("token", &InstallerTokenWire::token),
                      wire::member("source", &InstallerTokenWire::source)};
  }
};

struct EvidenceWire {
  std::uint32_t schema_version = 0;
  std::optional<std::string> incoming_link;
  std::optional<std::string> referral_code;
  std::optional<InstallerTokenWire> installer_token;
  std::optional<JsonValue> paid_evidence_overrides;
  static constexpr std::string_view wire_name = "EvidenceWire";
  static constexpr auto wire_members() {
    return std::tuple{wire::member("schema_version", &EvidenceWire::schema_version),
                      wire::member("incoming_link", &EvidenceWire::incoming_link),
                      wire::member("referral_code", &EvidenceWire::referral_code),
                      wire::member("installer_token", &EvidenceWire::installer_token),
                      wire::member("paid_evidence_overrides", &EvidenceWire::paid_evidence_overrides)};
  }
};

// Eight bytes of ABCDEFGHJKLMNPQRSTUVWXYZ23456789.
bool check_referral_code(std::string_view text);

// Blank characters trimmed, then the full Unicode upper case of the characters
// whose upper case is ASCII (a-z, ß, ı, ſ and the Latin ligatures ﬀ..ﬆ); every
// other character is kept, so the code check refuses it as the full mapping would.
std::string normalize_referral_code(std::string_view text);

// The checked overrides (held as given), or "paid evidence overrides do not
// match their schema" / "paid evidence overrides name no override".
Checked<JsonValue> paid_check_overrides(const JsonValue& value);

}  // namespace mivo::seam
