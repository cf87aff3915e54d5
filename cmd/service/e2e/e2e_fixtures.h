// What the whole-service test and its peer program agree on.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvale::testing::e2e {

// The service's attribution app identifier, which the library back end checks.
inline constexpr std::string_view kAttributionAppId = "com.norvale.windows";
// The app variant the library names in its referral requests.
inline constexpr std::string_view kAppVariant = "norvale-windows";
// The token the generated installer carries in its signature tag; the back
// end answers its touch claim as a referral from kReferralParent.
inline constexpr std::string_view kInstallerToken = "Tq3_aZ9-bY8xW7vU6tS5rR4qP3oO2nN1mM0lL9kK8jJ";
inline constexpr std::string_view kReferralParent = "ins_fedcba9876543210fedcba9876543210";
inline constexpr std::string_view kAppKeyPrefix = "nva_";
// kAppKeyPrefix and 43 key characters.
inline constexpr std::string_view kAppKey = "nva_E2eE2eE2eE2eE2eE2eE2eE2eE2eE2eE2eE2eE2eE2eX";
inline constexpr std::string_view kMeasurementAppId = "1:2:ios:3";
// The file the network helper downloads.
inline constexpr std::string_view kPayloadPath = "/files/payload";
inline constexpr std::size_t kPayloadSize = 3 * 1024 * 1024 + 17;

}  // namespace norvale::testing::e2e
