// The IP lookup of a paid-evidence round: the providers a challenge names are
// asked, one after the other, what they know of the address the back end saw;
// the first usable answer becomes the evidence's `ip_lookup` member together
// with the SHA-256 of its raw bytes. Nothing of a failed attempt is kept or
// reported: the provider's URL, query and key never appear in any result,
// failure or log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/paid/wire/paid_records.h"
#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/wire/paid/exchange_documents.h"

namespace mivo {

inline constexpr std::size_t kLookupAnswerLimit = 65'536;
// 10000-01-01T00:00:00Z in milliseconds: no lookup time at or after it.
inline constexpr std::int64_t kLookupEndMillis = 253'402'300'800'000;

// Letters, digits, "-", "_", "~" and the characters of `keep` are copied; every
// other byte becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text, std::string_view keep);

// The URL a provider is asked at for `address`, or nothing when the provider is
// to be skipped (scheme other than lower-case "https://" or "http://", a "?" or
// "#", nothing after the scheme, the second provider over plain HTTP).
std::optional<std::string> lookup_provider_url(const LookupProvider& provider, std::string_view address);

// The ok result, or "looked-up IP address is invalid", "looked-up country code
// is invalid", "IP lookup response digest is invalid".
Checked<IpLookupResult> lookup_check_result(LookupProviderKind kind, std::string_view address,
                                            const std::optional<std::string>& country_code,
                                            const IpLookupFlags& flags, std::string_view digest,
                                            std::int64_t seconds, std::uint32_t nanoseconds);

// Asks the providers in order through `transport`; ok with the first usable
// answer, otherwise unavailable. Never fails.
IpLookupResult lookup_run_provider(HttpTransport& transport, const HostCrypto& crypto, std::int64_t now_ms,
                                   std::string_view address, const std::vector<LookupProvider>& providers);

std::string_view lookup_status_text(LookupStatus status);

}  // namespace mivo
