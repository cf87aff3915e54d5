/*
 * Validates the locally stored identity documents and moves them to and from the document store.
 * The read and write functions pass a name, a size limit and a validator to the shared templates,
 * so the same rules guard both directions: a stored document that breaks one reads as corrupt, and
 * a new one is refused before the store is touched. The documents carry a bootstrap generation and
 * a key thumbprint, which the acquisition functions compare with the caller's binding to tell
 * current data from stale. Those functions read, change a copy and write it back, with no lock
 * held here across the steps.
 */
#include "mivo/core/identity/documents.h"

#include "mivo/core/identity/document_io.h"

#include <string>

#include "mivo/core/json/stored_document.h"
#include "mivo/core/referral/claim_rules.h"
#include "mivo/core/referral/referral_code.h"
#include "mivo/core/text/identifiers.h"
#include "mivo/core/time/timestamp.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/wire/writer.h"

namespace mivo {
namespace {

// The URL-safe alphabet without '=': padding, '+' and '/' are refused. This looks at characters
// alone and does not prove that the text decodes.
bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Runs just the frame steps of a read, so neither the member table nor the validator sees the
// document; T serves to name the result type.
template <class T>
Checked<SchemaProbe, StoreError> probe(const DocumentStore& store, std::string_view name, std::uint64_t limit) {
  DocumentRead<T> out;
  (void)document_detail::read_frame(store, name, limit, out);
  // For a document of the current schema read_frame returns the text and leaves the outcome at its
  // default, absent. Absent, corrupt and current documents therefore all end as newer = false, and
  // a storage failure is the one error passed on.
  if (out.outcome == DocumentReadOutcome::storage) return out.store_error;
  return SchemaProbe{out.outcome == DocumentReadOutcome::newer};
}

}  // namespace

Checked<void> validate_identity_binding(std::string_view bootstrap_generation, std::string_view key_thumbprint) {
  if (!text_is_clean(bootstrap_generation, 1, 128)) return Failure{"bootstrap generation is invalid"};
  // The length is exact, so a thumbprint with one '=' of padding, 44 characters, fails here before
  // its characters are looked at.
  if (key_thumbprint.size() != 43) return Failure{"key thumbprint is invalid"};
  for (const char c : key_thumbprint) {
    if (!is_base64url_char(c)) return Failure{"key thumbprint is invalid"};
  }
  return {};
}

Checked<void> validate_privacy_code_document(const PrivacyCodeDocument& d) {
  // A read has already turned away schema 2 and above as newer. A write does not pass through that
  // frame, so this is what keeps another version from being stored.
  if (d.schema_version != 1) return Failure{"privacy code schema is unsupported"};
  if (auto binding = validate_identity_binding(d.bootstrap_generation, d.key_thumbprint); !binding.ok()) {
    return binding;
  }
  if (!text_is_clean(d.protection, 1, 64)) return Failure{"privacy code protection is invalid"};
  // The size is bounded before the loop, which then visits at most 8192 characters. Empty needs
  // its own test because the loop would accept it.
  if (d.protected_code.empty() || d.protected_code.size() > 8192) return Failure{"protected privacy code is invalid"};
  for (const char c : d.protected_code) {
    if (!is_base64url_char(c)) return Failure{"protected privacy code is invalid"};
  }
  return {};
}

DocumentRead<PrivacyCodeDocument> privacy_code_read(const DocumentStore& store) {
  return document_read<PrivacyCodeDocument>(store, kPrivacyCodeDocumentName, kPrivacyCodeDocumentLimit,
                                            json_decode_privacy_code_document, validate_privacy_code_document);
}

// Validation and the size limit come before the store call, so a refused document leaves the
// stored one as it was.
Checked<void, DocumentWriteError> privacy_code_write(const DocumentStore& store, const PrivacyCodeDocument& document) {
  return document_write(store, kPrivacyCodeDocumentName, kPrivacyCodeDocumentLimit, document,
                        validate_privacy_code_document);
}

Checked<void> validate_customer_user_document(const CustomerUserDocument& d) {
  if (d.schema_version != 1) return Failure{"customer user schema is unsupported"};
  // The ID is held to 1..256 bytes without NUL and does not go through text_is_clean. The limit
  // counts bytes, so a non-ASCII ID reaches it with fewer characters.
  if (d.customer_user_id.empty() || d.customer_user_id.size() > 256 ||
      d.customer_user_id.find('\0') != std::string::npos) {
    return Failure{"customer user ID is invalid"};
  }
  return validate_identity_binding(d.bootstrap_generation, d.key_thumbprint);
}

DocumentRead<CustomerUserDocument> customer_user_read(const DocumentStore& store) {
  return document_read<CustomerUserDocument>(store, kCustomerUserDocumentName, kCustomerUserDocumentLimit,
                                             json_decode_customer_user_document, validate_customer_user_document);
}

Checked<void, DocumentWriteError> customer_user_write(const DocumentStore& store, const CustomerUserDocument& document) {
  return document_write(store, kCustomerUserDocumentName, kCustomerUserDocumentLimit, document,
                        validate_customer_user_document);
}

Checked<void> validate_attribution_touch_document(const AttributionTouchDocument& d) {
  if (d.schema_version != 1) return Failure{"attribution touch schema is unsupported"};
  if (auto binding = validate_identity_binding(d.bootstrap_generation, d.key_thumbprint); !binding.ok()) {
    return binding;
  }
  const bool paid = d.touch_kind == TouchKind::paid;
  // Both IDs must be there for a paid touch and both missing for any other kind. A paid touch with
  // a network but no campaign fails on the second round, since has_value() is false and paid is
  // true. The has_value() test before **id keeps an empty optional from being dereferenced.
  for (const auto* id : {&d.paid_network_id, &d.paid_campaign_id}) {
    if (id->has_value() != paid || (id->has_value() && !text_is_clean(**id, 1, 128))) {
      return Failure{"attribution touch paid binding is invalid"};
    }
  }
  return {};
}

DocumentRead<AttributionTouchDocument> attribution_touch_read(const DocumentStore& store) {
  return document_read<AttributionTouchDocument>(store, kAttributionTouchDocumentName, kAttributionTouchDocumentLimit,
                                                 json_decode_attribution_touch_document,
                                                 validate_attribution_touch_document);
}

Checked<void, DocumentWriteError> attribution_touch_write(const DocumentStore& store,
                                                          const AttributionTouchDocument& document) {
  return document_write(store, kAttributionTouchDocumentName, kAttributionTouchDocumentLimit, document,
                        validate_attribution_touch_document);
}

// Checks the fields and then how they depend on each other: an activation event needs an
// activation time, and both need an installation record. The first failing rule decides the
// message.
Checked<void> validate_identity_document(const IdentityDocument& d) {
  if (d.schema_version != 1) return Failure{"identity schema is unsupported"};
  if (auto binding = validate_identity_binding(d.bootstrap_generation, d.key_thumbprint); !binding.ok()) {
    return binding;
  }
  if (!text_is_clean(d.server_origin, 1, 2048) ||
      !(d.server_origin.starts_with("https://") || d.server_origin.starts_with("http://"))) {
    return Failure{"identity server origin is invalid"};
  }
  // The record is optional, as an identity may be stored before the server has answered. Once
  // present it must be complete, with both versions at 1 or more.
  if (d.installation) {
    const InstallationRecord& r = *d.installation;
    if (!text_is_clean(r.product_family_id, 1, 128) || !text_is_clean(r.app_variant_id, 1, 128) ||
        !text_is_clean(r.personal_link, 1, 2048) || !check_referral_code(r.referral_code) || r.policy_version <= 0 ||
        r.state_version <= 0) {
      return Failure{"identity bootstrap record is invalid"};
    }
    if (d.activated_at && !check_canonical_timestamp(*d.activated_at).ok()) {
      return Failure{"identity activation is invalid"};
    }
    // The time is tested first, so an event without activated_at is reported as a bad event even
    // when its ID is valid.
    if (d.activation_event && (!d.activated_at || !validate_event_id(d.activation_event->event_id).ok())) {
      return Failure{"identity activation event is invalid"};
    }
  } else {
    if (d.activated_at) return Failure{"identity activation is invalid"};
    if (d.activation_event) return Failure{"identity activation event is invalid"};
  }
  // The limit is 2^53 - 1, up to which whole numbers survive a JSON reader that holds numbers as
  // doubles. The limit itself is still accepted.
  if (d.sequence_reserved > kMaxSequence) return Failure{"identity sequence high-water mark is invalid"};
  // Together with the branch above this leaves a pending reset without record, activation time or
  // event. The binding, the origin and the sequence mark are still required.
  if (d.reset_pending && d.installation) return Failure{"a pending reset keeps no server state"};
  return {};
}

DocumentRead<IdentityDocument> identity_read(const DocumentStore& store) {
  return document_read<IdentityDocument>(store, kIdentityDocumentName, kIdentityDocumentLimit,
                                         json_decode_identity_document, validate_identity_document);
}

Checked<void, DocumentWriteError> identity_write(const DocumentStore& store, const IdentityDocument& document) {
  return document_write(store, kIdentityDocumentName, kIdentityDocumentLimit, document, validate_identity_document);
}

namespace {

// Drops what belongs to the stored entry alone: the touch kind, the paid campaign and the
// committed flag.
Acquisition acquisition_of(const AcquisitionEntry& e) {
  return Acquisition{.source = e.source, .medium = e.medium, .campaign = e.campaign, .campaign_id = e.campaign_id};
}

bool same_campaign(const std::optional<std::string>& stored, std::optional<std::string_view> wanted) {
  if (stored.has_value() != wanted.has_value()) return false;
  // Both sides are present or both absent by now. Two absent campaigns match, which is how entries
  // that are not paid are found; an absent one never matches a given ID.
  return !stored || *stored == *wanted;
}

}  // namespace

Checked<void> validate_acquisition_document(const AttributionAcquisitionDocument& d) {
  if (d.schema_version != 1) return Failure{"attribution acquisition schema is unsupported"};
  if (auto binding = validate_identity_binding(d.bootstrap_generation, d.key_thumbprint); !binding.ok()) {
    return binding;
  }
  // Compares each pair once. One entry per kind means that a committed and an uncommitted entry of
  // the same kind cannot stand side by side, which is why recording replaces and does not append.
  for (std::size_t i = 0; i < d.entries.size(); ++i) {
    for (std::size_t j = i + 1; j < d.entries.size(); ++j) {
      if (d.entries[i].touch_kind == d.entries[j].touch_kind) {
        return Failure{"attribution acquisition has more than one entry per touch kind"};
      }
    }
  }
  for (const AcquisitionEntry& e : d.entries) {
    if (e.paid_campaign_id.has_value() != (e.touch_kind == TouchKind::paid)) {
      return Failure{"attribution acquisition paid campaign is invalid"};
    }
    // A view into the entry's own string, used within this round of the loop while the document is
    // unchanged.
    std::optional<std::string_view> campaign;
    if (e.paid_campaign_id) campaign = *e.paid_campaign_id;
    if (auto valid = validate_acquisition(acquisition_of(e), campaign); !valid.ok()) return valid;
  }
  return {};
}

DocumentRead<AttributionAcquisitionDocument> attribution_acquisition_read(const DocumentStore& store) {
  return document_read<AttributionAcquisitionDocument>(store, kAcquisitionDocumentName, kAcquisitionDocumentLimit,
                                                       json_decode_acquisition_document,
                                                       validate_acquisition_document);
}

Checked<void, DocumentWriteError> attribution_acquisition_write(const DocumentStore& store,
                                                                const AttributionAcquisitionDocument& document) {
  return document_write(store, kAcquisitionDocumentName, kAcquisitionDocumentLimit, document,
                        validate_acquisition_document);
}

// Replaces the entry of one touch kind, or removes it when no acquisition is given. False means
// that nothing was written, either because nothing changed or because the stored document must not
// be overwritten.
Checked<bool, DocumentWriteError> attribution_acquisition_record(const DocumentStore& store,
                                                                 const IdentityBinding& binding, TouchKind kind,
                                                                 std::optional<std::string_view> paid_campaign_id,
                                                                 const std::optional<Acquisition>& acquisition) {
  auto read = attribution_acquisition_read(store);
  if (read.outcome == DocumentReadOutcome::storage) return DocumentWriteError{read.store_error, Failure{"document storage failed"}};
  if (read.outcome == DocumentReadOutcome::newer || read.outcome == DocumentReadOutcome::corrupt) return false;
  // An absent document and one of another binding are treated alike: work starts from an empty
  // document under the caller's binding, and the entries of the old binding are not carried over.
  const bool stored_current = read.document && read.document->bootstrap_generation == binding.bootstrap_generation &&
                              read.document->key_thumbprint == binding.key_thumbprint;
  AttributionAcquisitionDocument doc =
      stored_current ? *read.document
                     : AttributionAcquisitionDocument{.schema_version = 1,
                                                      .bootstrap_generation = binding.bootstrap_generation,
                                                      .key_thumbprint = binding.key_thumbprint,
                                                      .entries = {}};
  // The old entry goes whether or not it was committed, since validation would refuse a second one
  // of the same kind. Entries of other kinds stay.
  std::erase_if(doc.entries, [&](const AcquisitionEntry& e) { return e.touch_kind == kind; });
  if (acquisition) {
    AcquisitionEntry entry{.touch_kind = kind,
                           .paid_campaign_id = paid_campaign_id ? std::optional<std::string>(*paid_campaign_id)
                                                                : std::nullopt,
                           .committed = false,
                           .source = acquisition->source,
                           .medium = acquisition->medium,
                           .campaign = acquisition->campaign,
                           .campaign_id = acquisition->campaign_id};
    doc.entries.push_back(std::move(entry));
  }
  // Recording the same uncommitted entry again over a document that holds just that one gives an
  // equal document and no write; had it been committed, the flag differs and it is written. With a
  // stale binding and no acquisition the new document is empty, so the old one stays in the store.
  const bool changed = stored_current ? doc != *read.document : !doc.entries.empty();
  if (!changed) return false;
  // The validator runs inside this call, so a paid touch without a campaign ID, or another kind
  // with one, comes back as an error here.
  if (auto written = attribution_acquisition_write(store, doc); !written.ok()) return written.failure();
  return true;
}

// Hands out an acquisition once: the entry is marked and stored before it is returned, and a
// repeated call skips it as committed. An empty result is a success with nothing to commit.
Checked<std::optional<Acquisition>, DocumentWriteError> attribution_acquisition_update(
    const DocumentStore& store, const IdentityBinding& binding, TouchKind kind,
    std::optional<std::string_view> paid_campaign_id) {
  auto read = attribution_acquisition_read(store);
  if (read.outcome == DocumentReadOutcome::storage) return DocumentWriteError{read.store_error, Failure{"document storage failed"}};
  // Absent, corrupt and newer documents give an empty result, not an error. The outcome is tested
  // first because the document is set just when it is present.
  if (read.outcome != DocumentReadOutcome::present || read.document->bootstrap_generation != binding.bootstrap_generation ||
      read.document->key_thumbprint != binding.key_thumbprint) {
    return std::optional<Acquisition>();
  }
  AttributionAcquisitionDocument doc = *read.document;
  for (AcquisitionEntry& e : doc.entries) {
    if (e.committed || e.touch_kind != kind || !same_campaign(e.paid_campaign_id, paid_campaign_id)) continue;
    e.committed = true;
    // If the write fails, the error is returned in place of the acquisition, and the mark set on
    // the local copy is lost with it.
    if (auto written = attribution_acquisition_write(store, doc); !written.ok()) return written.failure();
    return std::optional<Acquisition>(acquisition_of(e));
  }
  return std::optional<Acquisition>();
}

// Searches a document the caller has already read and does not compare its binding. Uncommitted
// entries are passed over, so an acquisition shows up here after attribution_acquisition_update
// has stored its mark.
std::optional<Acquisition> attribution_acquisition_find_committed(const AttributionAcquisitionDocument& document,
                                                                  TouchKind kind,
                                                                  std::optional<std::string_view> paid_campaign_id) {
  for (const AcquisitionEntry& e : document.entries) {
    if (e.committed && e.touch_kind == kind && same_campaign(e.paid_campaign_id, paid_campaign_id)) {
      return acquisition_of(e);
    }
  }
  return std::nullopt;
}

// Answers for a damaged or missing document with newer = false, so a caller that must tell these
// apart needs the full read.
Checked<SchemaProbe, StoreError> privacy_code_schema_probe(const DocumentStore& store) {
  return probe<PrivacyCodeDocument>(store, kPrivacyCodeDocumentName, kPrivacyCodeDocumentLimit);
}

Checked<SchemaProbe, StoreError> customer_user_schema_probe(const DocumentStore& store) {
  return probe<CustomerUserDocument>(store, kCustomerUserDocumentName, kCustomerUserDocumentLimit);
}

}  // namespace mivo
