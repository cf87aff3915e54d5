// The common read and write procedures of the identity documents kept in the
// document store, and the privacy support code's document. A read tells an
// absent document, a storage failure, a damaged document and one written by a
// newer library apart; a damaged document's check message never leaves the
// reader, so no stored bytes reach a log or an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "mivo/core/checked.h"
#include "mivo/core/host/document_store.h"
#include "mivo/core/referral/claim_documents.h"
#include "mivo/core/wire/stored/attribution_documents.h"
#include "mivo/core/wire/stored/identity_document.h"
#include "mivo/core/wire/stored/local_documents.h"

namespace mivo {

inline constexpr std::string_view kPrivacyCodeDocumentName = "privacy_support_code";
inline constexpr std::uint64_t kPrivacyCodeDocumentLimit = 16'384;
inline constexpr std::string_view kIdentityDocumentName = "installation_identity";
inline constexpr std::uint64_t kIdentityDocumentLimit = 65'536;
inline constexpr std::string_view kAcquisitionDocumentName = "attribution_acquisition";
inline constexpr std::uint64_t kAcquisitionDocumentLimit = 4'096;
inline constexpr std::uint64_t kMaxSequence = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::string_view kCustomerUserDocumentName = "customer_user";
inline constexpr std::uint64_t kCustomerUserDocumentLimit = 4'096;
inline constexpr std::string_view kAttributionTouchDocumentName = "attribution_touch";
inline constexpr std::uint64_t kAttributionTouchDocumentLimit = 16'384;

enum class DocumentReadOutcome : std::uint8_t { absent, storage, corrupt, newer, present };

template <class T>
struct DocumentRead {
  DocumentReadOutcome outcome = DocumentReadOutcome::absent;
  StoreError store_error{};    // with `storage`
  std::optional<T> document;   // with `present`
};

// A failed write: the store's error, or a check message ("document does not
// serialize", "document exceeds its size limit" or the validation's message).
struct DocumentWriteError {
  std::optional<StoreError> store_error;
  Failure message{"document storage failed"};
};

// The identity binding every document beside the identity carries.
struct IdentityBinding {
  std::string bootstrap_generation;
  std::string key_thumbprint;
  friend bool operator==(const IdentityBinding&, const IdentityBinding&) = default;
};

// The binding's checks shared by every document: "bootstrap generation is
// invalid", then "key thumbprint is invalid".
Checked<void> validate_identity_binding(std::string_view bootstrap_generation, std::string_view key_thumbprint);

// The first failing check of the privacy code document, or nothing.
Checked<void> validate_privacy_code_document(const PrivacyCodeDocument& document);
DocumentRead<PrivacyCodeDocument> privacy_code_read(const DocumentStore& store);
Checked<void, DocumentWriteError> privacy_code_write(const DocumentStore& store, const PrivacyCodeDocument& document);

Checked<void> validate_customer_user_document(const CustomerUserDocument& document);
DocumentRead<CustomerUserDocument> customer_user_read(const DocumentStore& store);
Checked<void, DocumentWriteError> customer_user_write(const DocumentStore& store, const CustomerUserDocument& document);

Checked<void> validate_attribution_touch_document(const AttributionTouchDocument& document);
DocumentRead<AttributionTouchDocument> attribution_touch_read(const DocumentStore& store);
Checked<void, DocumentWriteError> attribution_touch_write(const DocumentStore& store,
                                                          const AttributionTouchDocument& document);

Checked<void> validate_identity_document(const IdentityDocument& document);
DocumentRead<IdentityDocument> identity_read(const DocumentStore& store);
Checked<void, DocumentWriteError> identity_write(const DocumentStore& store, const IdentityDocument& document);

Checked<void> validate_acquisition_document(const AttributionAcquisitionDocument& document);
DocumentRead<AttributionAcquisitionDocument> attribution_acquisition_read(const DocumentStore& store);
Checked<void, DocumentWriteError> attribution_acquisition_write(const DocumentStore& store,
                                                                const AttributionAcquisitionDocument& document);

// Records (or with no acquisition, removes) the uncommitted entry of a touch
// kind. True when the document was written. A document of a newer schema or a
// damaged one is left alone.
Checked<bool, DocumentWriteError> attribution_acquisition_record(const DocumentStore& store,
                                                                 const IdentityBinding& binding, TouchKind kind,
                                                                 std::optional<std::string_view> paid_campaign_id,
                                                                 const std::optional<Acquisition>& acquisition);
// Commits the first uncommitted entry of the touch and returns its acquisition.
Checked<std::optional<Acquisition>, DocumentWriteError> attribution_acquisition_update(
    const DocumentStore& store, const IdentityBinding& binding, TouchKind kind,
    std::optional<std::string_view> paid_campaign_id);
std::optional<Acquisition> attribution_acquisition_find_committed(const AttributionAcquisitionDocument& document,
                                                                  TouchKind kind,
                                                                  std::optional<std::string_view> paid_campaign_id);

// Whether a stored document is of a newer schema, read before anything is
// changed; only a storage failure is reported besides.
struct SchemaProbe {
  bool newer = false;
};
Checked<SchemaProbe, StoreError> privacy_code_schema_probe(const DocumentStore& store);
Checked<SchemaProbe, StoreError> customer_user_schema_probe(const DocumentStore& store);

}  // namespace mivo
