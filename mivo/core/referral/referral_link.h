// The shape rules of a referral link: an absolute HTTP(S) link without
// credentials, query or fragment, and its referral path ("/r/CODE" or
// "/c/cmp_…/r/CODE", the code checked by check_referral_code). Pure functions
// over the given text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"

namespace mivo {

struct ParsedLink {
  std::string_view scheme;  // as written
  std::string_view host;    // as written, IPv6 brackets kept
  std::optional<std::int32_t> port;
  std::string_view path;    // from the first "/" after the host; may be empty
};

// "link must be an absolute HTTP(S) URL without credentials, query or fragment"
// or "link scheme is invalid".
Checked<ParsedLink> link_parse_absolute_url(std::string_view text);

struct ReferralLinkTarget {
  std::string code;
  std::optional<std::string> campaign_id;
};

// "incoming referral link path is invalid" unless the path is a referral path.
Checked<ReferralLinkTarget> link_parse_referral_path(std::string_view path);

// 36 bytes: "cmp_" and 32 lower-case hexadecimal digits.
bool is_owned_campaign_id(std::string_view text);

}  // namespace mivo
