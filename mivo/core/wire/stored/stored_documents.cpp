// The bounded decoders of the documents in this folder, each with its limit.
#include "mivo/core/json/bounded.h"
#include "mivo/core/wire/decode.h"
#include "mivo/core/wire/stored/attribution_documents.h"
#include "mivo/core/wire/stored/evidence_wire.h"
#include "mivo/core/wire/stored/identity_document.h"
#include "mivo/core/wire/stored/local_documents.h"
#include "mivo/core/wire/stored/sdk_config.h"

namespace mivo {

// The type argument selects the member list and the constant the size limit. An oversized input is
// reported as such even if it is no document at all: 8,193 spaces give the size failure, not a
// syntax one.
Checked<EvidenceWire> json_decode_evidence_wire(std::string_view bytes) {
  return wire::json_decode_document<EvidenceWire>(bytes, limits::kStartupEvidence);
}

Checked<WindowsSdkConfig> json_decode_windows_sdk_config(std::string_view bytes) {
  return wire::json_decode_document<WindowsSdkConfig>(bytes, limits::kSdkConfig);
}

// Success proves the member list and the installation ID's form only. No rule is attached to
// schema_version, so the caller must compare it before relying on the rest.
Checked<IdentityDocument> json_decode_identity_document(std::string_view bytes) {
  return wire::json_decode_document<IdentityDocument>(bytes, limits::kInstallationIdentity);
}

Checked<PrivacyCodeDocument> json_decode_privacy_code_document(std::string_view bytes) {
  return wire::json_decode_document<PrivacyCodeDocument>(bytes, limits::kPrivacySupportCode);
}

Checked<CustomerUserDocument> json_decode_customer_user_document(std::string_view bytes) {
  return wire::json_decode_document<CustomerUserDocument>(bytes, limits::kCustomerUser);
}

Checked<AttributionTouchDocument> json_decode_attribution_touch_document(std::string_view bytes) {
  return wire::json_decode_document<AttributionTouchDocument>(bytes, limits::kAttributionTouch);
}

// Several entries with the same touch kind decode successfully; a caller that needs one per kind
// has to check that itself.
Checked<AttributionAcquisitionDocument> json_decode_acquisition_document(std::string_view bytes) {
  return wire::json_decode_document<AttributionAcquisitionDocument>(bytes, limits::kAttributionAcquisition);
}

}  // namespace mivo
