// Referral codes: eight characters of a 32-character alphabet without I, O, 0
// and 1, and the one normalisation every typed code goes through before it is
// checked, compared, sent or stored (start-up evidence, commands, workflow and
// the redemption request all call normalize_referral_code).
#pragma once

#include <string>
#include <string_view>

#include "mivo/core/checked.h"

namespace mivo {

inline constexpr std::string_view kReferralCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr Failure kReferralCodeInvalid{"referral code must be eight checksum-alphabet characters"};

// Exactly 8 bytes, each in the alphabet. No check character is computed.
bool check_referral_code(std::string_view text);

// Trims blank characters at both ends, applies the full Unicode upper-case
// mapping, then requires check_referral_code; else kReferralCodeInvalid.
//
// Only characters whose full upper case is ASCII can end in a valid code, so the
// mapping is a table of those: a-z and ß ı ſ ﬀ ﬁ ﬂ ﬃ ﬄ ﬅ ﬆ. Every other character
// is left as it is; its real upper case would hold a non-ASCII character, so
// leaving it makes the code fail exactly as the full mapping would.
Checked<std::string> normalize_referral_code(std::string_view typed);

// The normalisation on its own, as the workflow calls it when it first accepts a code.
inline Checked<std::string> require_valid_referral_code(std::string_view typed) {
  return normalize_referral_code(typed);
}

}  // namespace mivo
