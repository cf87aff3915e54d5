// The host's start-up evidence: what it knows of how this installation came
// about (an incoming referral link, a typed referral code, the installer's
// hand-off token) and overrides for the paid-evidence collection. It is checked
// once at start, and a start with unusable evidence fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/wire/paid/paid_overrides.h"

namespace mivo {

// Where an installer hand-off token was found.
enum class HandoffSource : std::uint8_t { signature_tag, installer_filename, mark_of_the_web, launch_argument };

std::string_view handoff_source_word(HandoffSource source);
std::optional<HandoffSource> handoff_source_from_word(std::string_view word);

struct InstallerHandoff {
  std::string token;
  std::optional<HandoffSource> source;
  friend bool operator==(const InstallerHandoff&, const InstallerHandoff&) = default;
};

// The referral part of the evidence, staged for the referral workflow exactly
// as the host gave it.
struct StartupReferralEvidence {
  std::optional<std::string> incoming_link;
  std::optional<std::string> referral_code;
  std::optional<InstallerHandoff> installer_handoff;
  friend bool operator==(const StartupReferralEvidence&, const StartupReferralEvidence&) = default;
};

// Lengths and characters only: "incoming link must be 1..2048 UTF-8 bytes
// without control characters", "referral code UTF-8 length must be 1..64 bytes".
Checked<StartupReferralEvidence> startup_referral_evidence_new(std::optional<std::string_view> link,
                                                               std::optional<std::string_view> code,
                                                               std::optional<InstallerHandoff> handoff);

struct StartupEvidence {
  StartupReferralEvidence referral;
  std::optional<PaidOverrides> paid_overrides;
};

// Reads and checks the evidence document (at most 8,192 bytes); the first
// failure's fixed text otherwise.
Checked<StartupEvidence> parse_startup_evidence(std::string_view json);

// 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool installer_token_form_valid(std::string_view token);

}  // namespace mivo
