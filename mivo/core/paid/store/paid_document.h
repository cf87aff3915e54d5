// The stored paid-evidence document as text: its compact writer, its strict
// reader, the checks run on load and on save, the making of a new subject and
// the bytes of the attestation key binding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/paid/wire/paid_records.h"
#include "mivo/core/wire/read_failure.h"

namespace mivo {

inline constexpr std::size_t kPaidDocumentLimit = 65'536;
// At most this many subjects, and this many names on one subject.
inline constexpr std::size_t kPaidSubjectLimit = 16;
inline constexpr std::size_t kPaidNameLimit = 10;

// Appends the compact text: members in declaration order, absent optional
// members left out.
void paid_write_evidence_document(const PaidEvidenceDocument& document, std::string& buffer);

// Reads a document from text (at most kPaidDocumentLimit bytes of strict JSON);
// the failure is for diagnosis only.
wire::ReadResult<PaidEvidenceDocument> paid_read_evidence_document(std::string_view text);

// Success, or the message of the first of the document's rules that fails.
Checked<void> paid_validate_document(const PaidEvidenceDocument& document);

// A fresh active subject created at `wall_clock_ms`; refused with the schedule's
// out-of-range failure at or after the year 10000.
Checked<Subject> paid_new_subject(SubjectPurpose purpose, std::string subject_id, std::optional<std::string> event_name,
                                  std::int64_t wall_clock_ms, std::string attempt_key);

// The decoded binding, or none when absent or not unpadded base64url.
std::optional<Bytes> paid_attestation_key_binding_bytes(const PaidEvidenceDocument& document);

}  // namespace mivo
