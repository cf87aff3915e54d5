/*
 * Turns the host's JSON into checked evidence for the referral workflow, or returns the first
 * failure. The document is decoded first, then its schema version, link, code, installer token and
 * paid overrides are checked in that order, so with several faults the earliest one gives the
 * text. The link and code parsers serve as checks only: their results are dropped and the original
 * texts are staged, while overrides are kept in the form their check returns.
 */
#include "mivo/core/runtime/startup_evidence.h"

#include <algorithm>
#include <array>

#include "mivo/core/referral/referral_code.h"
#include "mivo/core/referral/referral_link.h"
#include "mivo/core/text/utf8.h"
#include "mivo/core/wire/stored/evidence_wire.h"

namespace mivo {
namespace {

// A word's index is the numeric value of its HandoffSource, and both lookups rely on that, so the
// order must follow the enum: "mark_of_the_web" sits at 2.
constexpr std::array<std::string_view, 4> kSourceWords{"signature_tag", "installer_filename", "mark_of_the_web",
                                                       "launch_argument"};

}  // namespace

// A value outside the enum makes at() throw std::out_of_range.
std::string_view handoff_source_word(HandoffSource source) { return kSourceWords.at(static_cast<std::size_t>(source)); }

std::optional<HandoffSource> handoff_source_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kSourceWords.size(); ++i) {
    if (kSourceWords[i] == word) return static_cast<HandoffSource>(i);
  }
  return std::nullopt;
}

bool installer_token_form_valid(std::string_view token) {
  return token.size() == 43 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

Checked<StartupReferralEvidence> startup_referral_evidence_new(std::optional<std::string_view> link,
                                                               std::optional<std::string_view> code,
                                                               std::optional<InstallerHandoff> handoff) {
  if (link) {
    const bool controls = std::any_of(link->begin(), link->end(), [](char c) {
      // Without the cast, a platform with signed char would read the byte 0xC3 as -61, below 32,
      // and refuse non-ASCII links as if they held control characters.
      return static_cast<unsigned char>(c) < 32 || c == 127;
    });
    if (link->empty() || link->size() > 2048 || !utf8_valid(*link) || controls) {
      return Failure{"incoming link must be 1..2048 UTF-8 bytes without control characters"};
    }
  }
  if (code && (code->empty() || code->size() > 64)) return Failure{"referral code UTF-8 length must be 1..64 bytes"};
  StartupReferralEvidence out;
  if (link) out.incoming_link = std::string(*link);
  if (code) out.referral_code = std::string(*code);
  // The hand-off is taken over unchecked here; parse_startup_evidence tests its token and source
  // before the call.
  out.installer_handoff = std::move(handoff);
  return out;
}

Checked<StartupEvidence> parse_startup_evidence(std::string_view json) {
  Checked<EvidenceWire> wire = json_decode_evidence_wire(json);
  if (!wire) return wire.failure();
  if (wire->schema_version != 1) return Failure{"startup evidence schema is unsupported"};
  if (wire->incoming_link) {
    Checked<ParsedLink> link = link_parse_absolute_url(*wire->incoming_link);
    if (!link) return link.failure();
    Checked<ReferralLinkTarget> target = link_parse_referral_path(link->path);
    if (!target) return target.failure();
  }
  // Only the check sees the normalised code; the workflow gets the text as given.
  if (wire->referral_code) {
    Checked<std::string> normalized = normalize_referral_code(*wire->referral_code);
    if (!normalized) return normalized.failure();
  }
  std::optional<InstallerHandoff> handoff;
  if (wire->installer_token) {
    if (!installer_token_form_valid(wire->installer_token->token)) {
      return Failure{"installer token must be 43 base64url characters"};
    }
    const std::optional<HandoffSource> source = handoff_source_from_word(wire->installer_token->source);
    if (!source) return Failure{"installer handoff source is unknown"};
    handoff = InstallerHandoff{wire->installer_token->token, source};
  }
  StartupEvidence out;
  if (wire->paid_evidence_overrides) {
    Checked<PaidOverrides> overrides = paid_check_overrides(*wire->paid_evidence_overrides);
    if (!overrides) return overrides.failure();
    out.paid_overrides = std::move(*overrides);
  }
  // Lengths are measured on the texts as given, so blanks that the code check accepts still count:
  // " abcdefgh " uses 10 of the 64 bytes.
  Checked<StartupReferralEvidence> staged =
      startup_referral_evidence_new(wire->incoming_link, wire->referral_code, std::move(handoff));
  if (!staged) return staged.failure();
  out.referral = std::move(*staged);
  return out;
}

}  // namespace mivo
