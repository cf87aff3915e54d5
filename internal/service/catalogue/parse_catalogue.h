// Turning the public relay catalogue into `Server` records. The catalogue is
// one CSV document: some banner lines, a header line "#HostName,...", one row
// per relay with its address, country, quality figures and a whole OpenVPN
// profile in Base64, and a closing line. Rows that cannot be used (no address,
// a bad or oversized profile) are left out quietly; a document that cannot be
// read at all fails.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "internal/service/catalogue/server.h"

namespace norvale::catalogue {

extern const Error ErrNoServers;         // "catalogue contains no servers"
extern const Error ErrNoUsableProfiles;  // "catalogue has no usable profiles"

// A decoded profile is at most this long; a longer one leaves its row out.
inline constexpr std::size_t kMaxProfileBytes = 65536;

// The usable rows of `text`, best first: higher score, then higher speed, then
// lower ping, rows equal in all three in catalogue order. Fails with
// ErrNoServers (no header or no row), the CSV reader's error, "catalogue
// missing %s" (the first required column missing) or ErrNoUsableProfiles.
Result<std::vector<Server>> ParseCatalogue(std::string_view text);

}  // namespace norvale::catalogue
