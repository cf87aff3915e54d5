// The generic read and write procedures behind every identity document, for
// documents whose member table and checks live elsewhere (the paid evidence):
// the caller passes its decoder and its validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/identity/documents.h"
#include "mivo/core/json/stored_document.h"
#include "mivo/core/wire/writer.h"

namespace mivo {

inline constexpr std::string_view kPaidEvidenceDocumentName = "paid_evidence";
inline constexpr std::uint64_t kPaidEvidenceDocumentLimit = 65'536;

namespace document_detail {

// Steps 1 to 3 of every read: the store, the stored-document frame and the
// schema version. Sets the outcome and returns the bytes to decode when the
// schema is the current one.
template <class T>
std::optional<std::string> read_frame(const DocumentStore& store, std::string_view name, std::uint64_t limit,
                                      DocumentRead<T>& out) {
  auto read = store.read(name, limit);
  if (!read.ok()) {
    if (read.failure().kind == StoreErrorKind::document_too_large) {
      out.outcome = DocumentReadOutcome::corrupt;
    } else {
      out.outcome = DocumentReadOutcome::storage;
      out.store_error = read.failure();
    }
    return std::nullopt;
  }
  if (!read.value().has_value()) {
    out.outcome = DocumentReadOutcome::absent;
    return std::nullopt;
  }
  std::string text(read.value()->begin(), read.value()->end());
  const auto schema = stored_document_schema_version(text, static_cast<std::size_t>(limit));
  if (!schema.ok()) {
    out.outcome = DocumentReadOutcome::corrupt;
    return std::nullopt;
  }
  if (schema.value() >= 2) {
    out.outcome = DocumentReadOutcome::newer;
    return std::nullopt;
  }
  return text;
}

}  // namespace document_detail

// The whole read: frame, member table, validation. A check message stays here.
template <class T, class Decode, class Validate>
DocumentRead<T> document_read(const DocumentStore& store, std::string_view name, std::uint64_t limit, Decode decode,
                              Validate validate) {
  DocumentRead<T> out;
  const auto text = document_detail::read_frame(store, name, limit, out);
  if (!text) return out;
  auto decoded = decode(*text);
  if (!decoded.ok() || !validate(decoded.value()).ok()) {
    out.outcome = DocumentReadOutcome::corrupt;
    return out;
  }
  out.outcome = DocumentReadOutcome::present;
  out.document = std::move(decoded).value();
  return out;
}

template <class T, class Validate>
Checked<void, DocumentWriteError> document_write(const DocumentStore& store, std::string_view name,
                                                 std::uint64_t limit, const T& document, Validate validate) {
  if (auto valid = validate(document); !valid.ok()) return DocumentWriteError{std::nullopt, valid.failure()};
  const std::string bytes = wire::write_document(document);
  if (bytes.size() > limit) return DocumentWriteError{std::nullopt, Failure{"document exceeds its size limit"}};
  if (auto written = store.write(name, as_bytes(bytes)); !written.ok()) {
    return DocumentWriteError{written.failure(), Failure{"document storage failed"}};
  }
  return {};
}

// The paid evidence document through the same procedures, 64 KiB at most.
template <class T, class Decode, class Validate>
DocumentRead<T> paid_evidence_read(const DocumentStore& store, Decode decode, Validate validate) {
  return document_read<T>(store, kPaidEvidenceDocumentName, kPaidEvidenceDocumentLimit, decode, validate);
}

template <class T, class Validate>
Checked<void, DocumentWriteError> paid_evidence_write(const DocumentStore& store, const T& document,
                                                      Validate validate) {
  return document_write(store, kPaidEvidenceDocumentName, kPaidEvidenceDocumentLimit, document, validate);
}

}  // namespace mivo
