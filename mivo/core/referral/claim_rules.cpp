/*
 * Checks the contents of acquisitions and paid touch claims that are already in their structs,
 * without changing them or keeping any state. Both validators return at the first broken rule, so
 * the order of the tests decides which message a caller sees, and both rely on
 * prefixed_identifier_valid for their IDs. An empty Checked means the record was accepted.
 */
#include "mivo/core/referral/claim_rules.h"

#include <unordered_set>

#include "mivo/core/text/hex.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/text/utf8.h"
#include "mivo/core/time/timestamp.h"

namespace mivo {

namespace {

// Clean text of 1 to 400 bytes holding at most 100 characters.
bool clean_value_of_100(std::string_view text) {
  // 400 bytes is 100 characters at UTF-8's longest form of four bytes. The byte bound alone would
  // let 101 ASCII letters through, so the characters are counted as well.
  if (!text_is_clean(text, 1, 400)) return false;
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size(); ++characters) utf8_next(text, pos);
  return characters <= 100;
}

}  // namespace

bool prefixed_identifier_valid(std::string_view text, std::string_view prefix) {
  // The exact length is tested first, so substr(4) below cannot go out of range. The 4 is fixed,
  // not taken from prefix, so callers must pass a four-byte prefix.
  if (text.size() != 36 || !text.starts_with(prefix)) return false;
  for (const char c : text.substr(4)) {
    if (!is_lower_hex_digit(c)) return false;
  }
  return true;
}

// A null paid_campaign_id selects the referral rules, a set one the paid rules.
Checked<void> validate_acquisition(const Acquisition& a, std::optional<std::string_view> paid_campaign_id) {
  if (!clean_value_of_100(a.source) || !clean_value_of_100(a.medium)) {
    return Failure{"acquisition source and medium must be clean values of 1 to 100 characters"};
  }
  static constexpr Failure kNotTogether{"acquisition campaign and campaign ID must be null together"};
  if (!a.campaign) {
    if (a.campaign_id) return kNotTogether;
    if (paid_campaign_id) return Failure{"a paid acquisition must name its campaign"};
    return {};
  }
  if (!a.campaign_id) return kNotTogether;
  if (!clean_value_of_100(*a.campaign)) return Failure{"acquisition campaign must be a clean value of 1 to 100 characters"};
  const bool paid_form = prefixed_identifier_valid(*a.campaign_id, "pcm_");
  if (!paid_form && !prefixed_identifier_valid(*a.campaign_id, "cmp_")) {
    return Failure{"acquisition campaign ID must match pcm_ or cmp_<32 lowercase hex>"};
  }
  if (paid_campaign_id) {
    // The form is tested besides equality, so a "cmp_" ID is refused even if the caller passed
    // that same ID as the paid campaign.
    if (!paid_form || *a.campaign_id != *paid_campaign_id) {
      return Failure{"a paid acquisition's campaign ID must be its paid campaign"};
    }
  } else if (paid_form) {
    return Failure{"a referral acquisition's campaign ID must be an owned campaign"};
  }
  return {};
}

Checked<void> validate_paid_touch(const PaidTouchClaim& paid) {
  if (!prefixed_identifier_valid(paid.paid_network_id, "pnw_")) {
    return Failure{"paid network ID must match pnw_<32 lowercase hex>"};
  }
  if (!prefixed_identifier_valid(paid.paid_campaign_id, "pcm_")) {
    return Failure{"paid campaign ID must match pcm_<32 lowercase hex>"};
  }
  // Checked before the set is built, which therefore holds at most ten entries.
  if (paid.payable_event_names.size() > 10) return Failure{"payable event names exceed their bound"};
  // Holds views into paid's own strings, which stay unchanged while the set lives.
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : paid.payable_event_names) {
    if (!seen.insert(name).second) return Failure{"payable event names must be unique"};
  }
  // A second pass, so that a repeat anywhere is reported ahead of a bad name: two "_systemx"
  // entries give the uniqueness message, one gives the invalid name message.
  for (const std::string& name : paid.payable_event_names) {
    if (!text_is_clean(name, 1, 64) || name.starts_with("_system")) return Failure{"payable event name is invalid"};
  }
  // Only whether the text parses matters; the time is dropped, so a past expiry passes.
  if (!parse_utc_timestamp_seconds(paid.conversion_window_expires_at)) {
    return Failure{"paid conversion window expiry is invalid"};
  }
  return {};
}

}  // namespace mivo
