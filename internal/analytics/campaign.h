// The one-time events of how the product was acquired: the campaign of the
// attribution touch (once per distinct campaign) and the installer's hand-off
// outcome (once per installation).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/analytics/params.h"

namespace norvale::analytics {

inline constexpr std::string_view kHandoffOnceKey = "installer_handoff";

// The hand-off outcomes the installer report may write.
std::span<const std::string_view> HandoffOutcomes();

// "campaign_details_" and the first 16 hexadecimal characters of SHA-256 over
// the kind, then for each of source, medium, campaign and campaign_id a zero
// byte, followed by the parameter when it is present and a text.
std::string campaignOnceKey(std::string_view kind, const Params& params);

// The `outcome` of the hand-off file at `path`, read leniently and bounded;
// empty when the file is missing, unreadable or holds no known outcome.
std::string ReadOutcome(const std::string& path);

}  // namespace norvale::analytics
