// Fuzzes the stored paid-evidence document reader and its checks: nothing
// crashes, and an accepted document writes out and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mivo/core/paid/store/paid_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const mivo::wire::ReadResult<mivo::PaidEvidenceDocument> document = mivo::paid_read_evidence_document(text);
  if (!document || !mivo::paid_validate_document(*document)) return 0;
  std::string again;
  mivo::paid_write_evidence_document(*document, again);
  const mivo::wire::ReadResult<mivo::PaidEvidenceDocument> back = mivo::paid_read_evidence_document(again);
  if (!back || !(*back == *document)) std::abort();
  return 0;
}
