/*
 * Checks the worker's read of paid evidence against an in-memory store, and how a new subject
 * appears in the diagnostic snapshot. One fixed document is written to text, damaged in several
 * ways and read through both readers, which must agree on the kind of answer.
 */
#include "mivo/core/runtime/paid_documents.h"

#include <gtest/gtest.h>

#include "mivo/core/paid/schedule/attempt_key.h"
#include "mivo/core/paid/store/paid_document.h"
#include "mivo/core/runtime/views.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

// Builds the same value on each call, which lets the read test compare a loaded document with a
// second, freshly built one.
PaidEvidenceDocument document() {
  PaidEvidenceDocument d{.bootstrap_generation = "gen-1",
                         .key_thumbprint = std::string(43, 'A'),
                         .installation_id = "ins_0123456789abcdef0123456789abcdef"};
  d.subjects.push_back(*paid_new_subject(SubjectPurpose::install, d.installation_id, std::nullopt, 1'709'280'000'000,
                                         "paid-install-k"));
  return d;
}

std::string text_of(const PaidEvidenceDocument& d) {
  std::string text;
  paid_write_evidence_document(d, text);
  return text;
}

// The generic path gives the same answers as the paid store's own reader.
TEST(PaidDocuments, GenericReadAgreesWithThePaidStore) {
  const std::string text = text_of(document());
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    PaidLoadKind want;
  };
  // Most rows fail at a different stage. The padded row adds spaces, which JSON allows after a
  // value, up to 65,537 bytes, one more than 64 KiB, so its size is what makes it unreadable. The
  // last row swaps five characters for five, so the text stays well-formed and the same length and
  // the generation's value is what fails.
  const Case cases[] = {
      {"absent", std::nullopt, PaidLoadKind::absent},
      {"written document", text, PaidLoadKind::document},
      {"newer with junk", R"({"schema_version":2,"whatever":[1,2]})", PaidLoadKind::newer_schema},
      {"schema as text", R"({"schema_version":"1"})", PaidLoadKind::unreadable},
      {"not json", "{", PaidLoadKind::unreadable},
      {"65,537 bytes", text + std::string(65'537 - text.size(), ' '), PaidLoadKind::unreadable},
      {"fails a check", std::string(text).replace(text.find("gen-1"), 5, " gen1"), PaidLoadKind::unreadable},
  };
  for (const Case& c : cases) {
    testing::MemoryDocumentStore store;
    // With no stored text nothing is written at all, which is how the absent case differs from an
    // empty document.
    if (c.stored) {
      const ByteView bytes(reinterpret_cast<const std::uint8_t*>(c.stored->data()), c.stored->size());
      ASSERT_TRUE(store.write("paid_evidence", bytes).ok());
    }
    const PaidLoad generic = worker_paid_evidence_read(store);
    EXPECT_EQ(generic.kind, c.want) << c.name;
    EXPECT_EQ(paid_evidence_read(store).kind, c.want) << c.name;
    if (c.want == PaidLoadKind::document) {
      EXPECT_EQ(*generic.document, document()) << c.name;
    }
  }
  testing::MemoryDocumentStore failing;
  // A failing read must not be mistaken for an absent document, and the store's own error code has
  // to come through unchanged.
  failing.fail(testing::StoreOp::read, "paid_evidence", 0, StoreError{.kind = StoreErrorKind::io, .io_code = 5});
  const PaidLoad failed = worker_paid_evidence_read(failing);
  EXPECT_EQ(failed.kind, PaidLoadKind::storage_failure);
  EXPECT_EQ(failed.store_error->io_code, 5);
}

// A fresh subject has made no decision yet: the diagnostic snapshot writes
// its decision state as null and its list of states empty.
TEST(PaidDocuments, FreshSubjectShowsNoDecisionInTheSnapshot) {
  RuntimeState state;
  state.paid_evidence = PaidEvidenceStatus{.active = true, .debug_overrides = {},
                                           .subjects = {paid_subject_view(document().subjects.front())},
                                           .last_failure_code = {}};
  const std::string text = snapshot_diagnostic(state);
  // The match is one contiguous piece of the JSON, so it fixes the order of the fields as well as
  // their values.
  EXPECT_NE(text.find(R"("paid_evidence":{"active":true,"debug_overrides":null,"subjects":[{"purpose":"install","event_name":null,"phase":"scheduled","collections":0,"decision_state":null,"decision_states":[],)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace mivo
