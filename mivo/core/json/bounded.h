// The one frame every JSON text passes before a typed reader sees it: a size
// limit chosen per document type, strict UTF-8, the strict syntax check of
// exactly one value, and nothing but white space after it.
#pragma once

#include <cstddef>
#include <string_view>

#include "mivo/core/checked.h"

namespace mivo {

// Document size limits in bytes (inclusive), one per document type.
namespace limits {
inline constexpr std::size_t kStartupEvidence = 8'192;
inline constexpr std::size_t kEventProperties = 32'768;
inline constexpr std::size_t kPublicJwk = 1'024;
inline constexpr std::size_t kSdkConfig = 65'536;
inline constexpr std::size_t kBackEndResponse = 1'048'576;
inline constexpr std::size_t kInstallationIdentity = 65'536;
inline constexpr std::size_t kPrivacySupportCode = 16'384;
inline constexpr std::size_t kCustomerUser = 4'096;
inline constexpr std::size_t kAttributionTouch = 16'384;
inline constexpr std::size_t kAttributionAcquisition = 4'096;
inline constexpr std::size_t kPaidEvidence = 65'536;
inline constexpr std::size_t kSdkConfigCache = 98'304;
inline constexpr std::size_t kReferralWorkflow = 1'048'576;
inline constexpr std::size_t kReferralState = 2'097'152;
}  // namespace limits

// The failure every typed reader's refusal becomes.
inline constexpr Failure kJsonSchemaMismatch{"JSON does not match its schema"};

// Runs the frame's checks on `bytes`: "JSON document exceeds its size limit",
// "JSON is not UTF-8", a strict-check failure, "trailing JSON content". Gives
// the text of the one value, without the white space around it.
Checked<std::string_view> json_check_document(std::string_view bytes, std::size_t limit);

}  // namespace mivo
