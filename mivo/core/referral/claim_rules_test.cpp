/*
 * Runs both claim validators over tables of named cases and compares the text of the resulting
 * failure with the exact message expected. An empty expected text means the record must be
 * accepted. Small builders supply records that are valid by default, so a case spells out only
 * what it is about, and several cases break two rules or sit on a limit to pin down the order and
 * the bounds of the checks.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mivo/core/referral/claim_rules.h"

namespace mivo {
namespace {

// Sixteen digits twice make the required 32, and cover every lower-case hexadecimal digit.
const std::string kHex = "0123456789abcdef0123456789abcdef";
// Built from kHex at start-up, so it must stay below kHex in this file.
const std::string kPcm = "pcm_" + kHex;
const std::string kCmp = "cmp_" + kHex;

// The default source and medium pass, which leaves the campaign pair to decide the result.
// Designated initialisers must follow the order of the fields in Acquisition, so reordering that
// struct breaks this function.
Acquisition acq(std::optional<std::string> campaign, std::optional<std::string> campaign_id,
                std::string source = "newsletter", std::string medium = "email") {
  return {.source = std::move(source), .medium = std::move(medium), .campaign = std::move(campaign),
          .campaign_id = std::move(campaign_id)};
}

// Repeats a whole piece, since std::string's count constructor can only repeat a single char and
// the emoji takes four bytes.
std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(ClaimRules, Acquisition) {
  struct Case {
    std::string name;
    Acquisition input;
    // Null runs the case as a referral; a value is the paid campaign ID to match.
    std::optional<std::string> paid;
    std::string_view want;
  };
  // The 100 emoji take exactly 400 bytes and so meet both limits at once, while 101 letters fit
  // the byte limit and fail only on the character count. "campaign alone" also passes a paid
  // campaign, showing that the pairing rule answers before the paid rules. The upper-case ID has
  // the right length and prefix, so its digits alone cause the failure.
  const Case cases[] = {
      {.name = "owned campaign", .input = acq("spring", kCmp), .paid = std::nullopt, .want = ""},
      {.name = "no campaign, referral", .input = acq(std::nullopt, std::nullopt), .paid = std::nullopt, .want = ""},
      {.name = "no campaign, paid", .input = acq(std::nullopt, std::nullopt), .paid = kPcm,
       .want = "a paid acquisition must name its campaign"},
      {.name = "campaign id alone", .input = acq(std::nullopt, kCmp), .paid = std::nullopt,
       .want = "acquisition campaign and campaign ID must be null together"},
      {.name = "campaign alone", .input = acq("spring", std::nullopt), .paid = kPcm,
       .want = "acquisition campaign and campaign ID must be null together"},
      {.name = "empty source", .input = acq("spring", kCmp, ""), .paid = std::nullopt,
       .want = "acquisition source and medium must be clean values of 1 to 100 characters"},
      {.name = "medium with trailing space", .input = acq("spring", kCmp, "a", "email "), .paid = std::nullopt,
       .want = "acquisition source and medium must be clean values of 1 to 100 characters"},
      {.name = "campaign of 100 four-byte characters", .input = acq(repeat("\U0001F600", 100), kCmp),
       .paid = std::nullopt, .want = ""},
      {.name = "campaign of 101 characters", .input = acq(std::string(101, 'c'), kCmp), .paid = std::nullopt,
       .want = "acquisition campaign must be a clean value of 1 to 100 characters"},
      {.name = "campaign id upper hex", .input = acq("spring", "pcm_" + std::string(32, 'A')), .paid = kPcm,
       .want = "acquisition campaign ID must match pcm_ or cmp_<32 lowercase hex>"},
      {.name = "paid with its campaign", .input = acq("spring", kPcm), .paid = kPcm, .want = ""},
      {.name = "paid with a cmp campaign", .input = acq("spring", kCmp), .paid = kPcm,
       .want = "a paid acquisition's campaign ID must be its paid campaign"},
      {.name = "paid with another pcm", .input = acq("spring", "pcm_" + std::string(32, 'f')), .paid = kPcm,
       .want = "a paid acquisition's campaign ID must be its paid campaign"},
      {.name = "referral with a pcm", .input = acq("spring", kPcm), .paid = std::nullopt,
       .want = "a referral acquisition's campaign ID must be an owned campaign"},
  };
  for (const Case& c : cases) {
    // The view points into c.paid, which lives in the table for the whole loop.
    const std::optional<std::string_view> paid = c.paid ? std::optional<std::string_view>(*c.paid) : std::nullopt;
    // The case name is printed on a mismatch, as all cases share this one line.
    EXPECT_EQ(failure_text(validate_acquisition(c.input, paid)), c.want) << c.name;
  }
}

// Both IDs and the default expiry are valid, so paid({}) is an accepted claim that a case can
// spoil in one place.
PaidTouchClaim paid(std::vector<std::string> names, std::string expires = "2030-01-02T03:04:05Z") {
  return {.paid_network_id = "pnw_" + kHex, .paid_campaign_id = kPcm, .payable_event_names = std::move(names),
          .conversion_window_expires_at = std::move(expires)};
}

// The numbering keeps the names distinct: names(11) runs from purchase_0 to purchase_10 and breaks
// the bound of ten without breaking uniqueness.
std::vector<std::string> names(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("purchase_" + std::to_string(i));
  return v;
}

TEST(ClaimRules, PaidTouch) {
  // Both altered IDs keep a right length and valid digits and differ only in prefix, so these
  // cases fail on the prefix test alone.
  PaidTouchClaim bad_network = paid({});
  bad_network.paid_network_id = "pcm_" + kHex;
  PaidTouchClaim bad_campaign = paid({});
  bad_campaign.paid_campaign_id = "cmp_" + kHex;
  struct Case {
    std::string name;
    PaidTouchClaim input;
    std::string_view want;
  };
  // The 65-byte name is one past the limit of 64. "_syst" passes because the barred prefix is the
  // whole of "_system". 30 February has the right shape but is no real day, so the expiry check
  // must look at the calendar and not only at the layout.
  const Case cases[] = {
      {.name = "empty list", .input = paid({}), .want = ""},
      {.name = "ten names", .input = paid(names(10)), .want = ""},
      {.name = "eleven names", .input = paid(names(11)), .want = "payable event names exceed their bound"},
      {.name = "duplicate _system names", .input = paid({"_systemx", "_systemx"}), .want = "payable event names must be unique"},
      {.name = "_system name", .input = paid({"_systemstart"}), .want = "payable event name is invalid"},
      {.name = "_syst prefix only", .input = paid({"_syst"}), .want = ""},
      {.name = "empty name", .input = paid({""}), .want = "payable event name is invalid"},
      {.name = "65-byte name", .input = paid({std::string(65, 'a')}), .want = "payable event name is invalid"},
      {.name = "network", .input = bad_network, .want = "paid network ID must match pnw_<32 lowercase hex>"},
      {.name = "campaign", .input = bad_campaign, .want = "paid campaign ID must match pcm_<32 lowercase hex>"},
      {.name = "expiry with fraction", .input = paid({}, "2030-01-02T03:04:05.123456789Z"), .want = ""},
      {.name = "expiry in the past", .input = paid({}, "2001-01-01T00:00:00Z"), .want = ""},
      {.name = "expiry bad day", .input = paid({}, "2030-02-30T00:00:00Z"), .want = "paid conversion window expiry is invalid"},
      {.name = "expiry not a time", .input = paid({}, "soon"), .want = "paid conversion window expiry is invalid"},
  };
  // Each case has a single wanted message, so moving a check in validate_paid_touch can fail a
  // case even when the same records are still refused.
  for (const Case& c : cases) EXPECT_EQ(failure_text(validate_paid_touch(c.input)), c.want) << c.name;
}

}  // namespace
}  // namespace mivo
