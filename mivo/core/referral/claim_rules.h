// The rules every acquisition and every paid touch claim must pass wherever the
// library meets one (touch claim answers, stored acquisition entries). Each gives
// the first failing rule's fixed message.
#pragma once

#include <optional>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/referral/claim_documents.h"

namespace mivo {

// A four-byte prefix such as "pcm_" and 32 lower-case hexadecimal digits.
bool prefixed_identifier_valid(std::string_view text, std::string_view prefix);

// Accepted, or the first failure in the order source/medium, campaign pairing,
// paid campaign named, campaign, campaign ID form, paid or owned campaign.
Checked<void> validate_acquisition(const Acquisition& acquisition, std::optional<std::string_view> paid_campaign_id);

// Network, campaign, the name bound (10), uniqueness (before any single name),
// each name, then the conversion window expiry.
Checked<void> validate_paid_touch(const PaidTouchClaim& paid);

}  // namespace mivo
