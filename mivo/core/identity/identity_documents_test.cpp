/*
 * Checks how the identity, acquisition and paid evidence documents are validated, stored and read
 * back through MapStore, whose reads and writes can be made to fail. golden_identity gives a
 * complete valid document, and the tests break one or two members of a copy, or edit the stored
 * JSON, to see which check answers. The acquisition tests follow an entry from being recorded,
 * through being committed, to being found, with kBinding deciding whether the stored document
 * still belongs to the current root. The last tests cover how far ahead event sequence numbers are
 * reserved and how large a stored document may be.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mivo/core/identity/document_io.h"
#include "mivo/core/identity/documents.h"
#include "mivo/core/identity/sequence_reservation.h"
#include "mivo/core/identity/test_fakes.h"

namespace mivo {
namespace {

using identity_test::MapStore;

// Generation and key thumbprint that tie a document to one root. Both must pass the format checks
// themselves, or the cases below would stop at an earlier rule than the one they aim at.
const IdentityBinding kBinding{"0b0e6f2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN-_0"};
const std::string kPaidCampaign = "pcm_0123456789abcdef0123456789abcdef";

// The optional parts are filled in too, so that a case can reach any later rule by spoiling or
// clearing one member. The reserved sequence of 1023 is also the starting mark that the
// reservation test counts on.
IdentityDocument golden_identity() {
  return {.schema_version = 1,
          .bootstrap_generation = kBinding.bootstrap_generation,
          .key_thumbprint = kBinding.key_thumbprint,
          .root_reset_reason = RootResetReason::first_install,
          .reset_pending = false,
          .server_origin = "https://api.example.test",
          .installation = InstallationRecord{.installation_id = "ins_0123456789abcdef0123456789abcdef",
                                             .product_family_id = "norvale",
                                             .app_variant_id = "windows",
                                             .personal_link = "https://r.example.test/r/ABCDEFGH",
                                             .referral_code = "ABCDEFGH",
                                             .policy_version = 1,
                                             .state_version = 1},
          .activated_at = "2026-03-01T08:15:00.250Z",
          .activation_event = ActivationEventRecord{"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"},
          .sequence_reserved = 1023};
}

// The validator reports the first broken rule in a fixed order. Cases that break two members pin
// that order: a wrong schema or thumbprint is reported before an empty origin, a bad referral code
// before a bad activation time, and a sequence above the maximum before the forbidden pending
// reset.
TEST(IdentityDocumentTest, ValidationOrder) {
  using D = IdentityDocument;
  struct Case {
    std::string name;
    std::function<void(D&)> mutate;
    // Expected failure text; empty means that the document must be accepted.
    std::string_view message;
  };
  // Some cases sit on a boundary. The long origin has 8 characters of scheme plus 2041 letters,
  // 2049 in total, and is refused; kMaxSequence passes while one more does not. Removing just the
  // installation leaves the activation time and event behind, so three cases clear these one after
  // another until the document is valid again.
  const std::vector<Case> cases = {
      {"golden", [](D&) {}, ""},
      {"schema", [](D& d) { d.schema_version = 2; d.server_origin.clear(); }, "identity schema is unsupported"},
      {"generation", [](D& d) { d.bootstrap_generation = "\t"; }, "bootstrap generation is invalid"},
      {"thumbprint", [](D& d) { d.key_thumbprint = "x"; d.server_origin.clear(); }, "key thumbprint is invalid"},
      {"origin scheme", [](D& d) { d.server_origin = "ftp://x"; }, "identity server origin is invalid"},
      {"origin http", [](D& d) { d.server_origin = "http://127.0.0.1:8080"; }, ""},
      {"origin 2049", [](D& d) { d.server_origin = "https://" + std::string(2041, 'a'); },
       "identity server origin is invalid"},
      {"referral code", [](D& d) { d.installation->referral_code = "ABCDEFG1"; d.activated_at = "x"; },
       "identity bootstrap record is invalid"},
      {"policy 0", [](D& d) { d.installation->policy_version = 0; }, "identity bootstrap record is invalid"},
      {"state 0", [](D& d) { d.installation->state_version = 0; }, "identity bootstrap record is invalid"},
      {"link empty", [](D& d) { d.installation->personal_link.clear(); }, "identity bootstrap record is invalid"},
      {"activation not canonical", [](D& d) { d.activated_at = "2026-03-01T08:15:00.000Z"; },
       "identity activation is invalid"},
      {"event without activation", [](D& d) { d.activated_at.reset(); }, "identity activation event is invalid"},
      {"event id upper", [](D& d) { d.activation_event->event_id = "6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B"; },
       "identity activation event is invalid"},
      {"no installation, activation", [](D& d) { d.installation.reset(); }, "identity activation is invalid"},
      {"no installation, event", [](D& d) { d.installation.reset(); d.activated_at.reset(); },
       "identity activation event is invalid"},
      {"no installation", [](D& d) { d.installation.reset(); d.activated_at.reset(); d.activation_event.reset(); }, ""},
      {"sequence max", [](D& d) { d.sequence_reserved = kMaxSequence; }, ""},
      {"sequence above", [](D& d) { d.sequence_reserved = kMaxSequence + 1; d.reset_pending = true; },
       "identity sequence high-water mark is invalid"},
      {"pending with installation", [](D& d) { d.reset_pending = true; }, "a pending reset keeps no server state"},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps one mutation from leaking into the next.
    D d = golden_identity();
    c.mutate(d);
    EXPECT_EQ(failure_text(validate_identity_document(d)), c.message) << c.name;
  }
}

TEST(IdentityDocumentTest, RoundTripAndDamagedRead) {
  MapStore store;
  ASSERT_TRUE(identity_write(store, golden_identity()).ok());
  auto read = identity_read(store);
  ASSERT_EQ(read.outcome, DocumentReadOutcome::present);
  EXPECT_EQ(*read.document, golden_identity());

  // A document the member table accepts but the checks refuse reads as corrupt.
  std::string text = store.text("installation_identity");
  // The search relies on the writer putting no space after the colon. The assertion below has to
  // stay ahead of the replace, which throws when given npos as its position.
  const auto at = text.find("\"policy_version\":1");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 18 characters long, and the replacement has the same length, so the rest
  // of the JSON stays intact and the version value is the sole difference.
  text.replace(at, 18, "\"policy_version\":0");
  store.put("installation_identity", text);
  EXPECT_EQ(identity_read(store).outcome, DocumentReadOutcome::corrupt);
}

// Differing sources make entries that do not compare equal, which is how a caller can force a
// change for the same touch kind.
Acquisition referral_acquisition(std::string source = "newsletter") {
  return Acquisition{.source = std::move(source), .medium = "email", .campaign = std::nullopt, .campaign_id = std::nullopt};
}

Acquisition paid_acquisition() {
  return Acquisition{.source = "search", .medium = "cpc", .campaign = "spring", .campaign_id = kPaidCampaign};
}

// Duplicate touch kinds are reported before faults inside an entry: the second entry has both an
// empty source and a repeated kind, and the repeated kind wins. A document without entries is
// valid.
TEST(AcquisitionDocumentTest, ValidationOrder) {
  AttributionAcquisitionDocument d{.schema_version = 1, .bootstrap_generation = kBinding.bootstrap_generation,
                                   .key_thumbprint = kBinding.key_thumbprint, .entries = {}};
  EXPECT_TRUE(validate_acquisition_document(d).ok());
  AcquisitionEntry referral{.touch_kind = TouchKind::referral, .paid_campaign_id = std::nullopt, .committed = false,
                            .source = "s", .medium = "m", .campaign = std::nullopt, .campaign_id = std::nullopt};
  d.entries = {referral, referral};
  d.entries[1].source = "";
  EXPECT_EQ(failure_text(validate_acquisition_document(d)),
            "attribution acquisition has more than one entry per touch kind");
  d.entries = {referral};
  // The campaign id is well formed, as the paid entries elsewhere show; it is refused here because
  // the entry is a referral.
  d.entries[0].paid_campaign_id = kPaidCampaign;
  EXPECT_EQ(failure_text(validate_acquisition_document(d)), "attribution acquisition paid campaign is invalid");
  d.entries[0].paid_campaign_id.reset();
  d.entries[0].source.clear();
  EXPECT_EQ(failure_text(validate_acquisition_document(d)),
            "acquisition source and medium must be clean values of 1 to 100 characters");
}

// Walks one store through the life of its entries, so each step depends on the document left by
// the one before. The value returned by record tells whether the document changed, while update
// returns the acquisition it has just committed, or nothing.
TEST(AcquisitionDocumentTest, RecordUpdateFind) {
  MapStore store;
  // Removing from nothing writes nothing.
  EXPECT_FALSE(attribution_acquisition_record(store, kBinding, TouchKind::referral, std::nullopt, std::nullopt).value());
  EXPECT_TRUE(store.docs.empty());

  EXPECT_TRUE(
      attribution_acquisition_record(store, kBinding, TouchKind::referral, std::nullopt, referral_acquisition()).value());
  // The same entry again changes nothing.
  EXPECT_FALSE(
      attribution_acquisition_record(store, kBinding, TouchKind::referral, std::nullopt, referral_acquisition()).value());
  // The paid entry is added next to the referral one, since an entry is replaced per touch kind;
  // that gives the two entries counted below.
  EXPECT_TRUE(attribution_acquisition_record(store, kBinding, TouchKind::paid, kPaidCampaign, paid_acquisition()).value());

  // Nothing is committed yet.
  auto doc = attribution_acquisition_read(store);
  ASSERT_EQ(doc.outcome, DocumentReadOutcome::present);
  ASSERT_EQ(doc.document->entries.size(), 2u);
  EXPECT_FALSE(attribution_acquisition_find_committed(*doc.document, TouchKind::referral, std::nullopt));

  // Committing needs the same paid campaign; another binding finds nothing.
  EXPECT_FALSE(attribution_acquisition_update(store, kBinding, TouchKind::paid, std::nullopt).value());
  IdentityBinding other = kBinding;
  // One changed character in the thumbprint is enough to make the binding a different one.
  other.key_thumbprint.back() = 'Z';
  EXPECT_FALSE(attribution_acquisition_update(store, other, TouchKind::paid, kPaidCampaign).value());
  // The result has two layers: the outer one says whether the store worked, the inner optional
  // whether an entry was committed. Committing the same entry a second time succeeds but yields an
  // empty optional, so a caller gets the acquisition once.
  auto committed = attribution_acquisition_update(store, kBinding, TouchKind::paid, kPaidCampaign);
  ASSERT_TRUE(committed.value().has_value());
  EXPECT_EQ(*committed.value(), paid_acquisition());
  EXPECT_FALSE(attribution_acquisition_update(store, kBinding, TouchKind::paid, kPaidCampaign).value());

  doc = attribution_acquisition_read(store);
  EXPECT_EQ(attribution_acquisition_find_committed(*doc.document, TouchKind::paid, kPaidCampaign), paid_acquisition());
  // A committed paid entry is found only under its own campaign id; asking without one does not
  // match it.
  EXPECT_FALSE(attribution_acquisition_find_committed(*doc.document, TouchKind::paid, std::nullopt));

  // A new entry for a kind replaces the committed one.
  EXPECT_TRUE(attribution_acquisition_record(store, kBinding, TouchKind::paid, kPaidCampaign, std::nullopt).value());
  doc = attribution_acquisition_read(store);
  ASSERT_EQ(doc.document->entries.size(), 1u);
  EXPECT_EQ(doc.document->entries[0].touch_kind, TouchKind::referral);

  // A stale binding starts a new document.
  EXPECT_TRUE(
      attribution_acquisition_record(store, other, TouchKind::referral, std::nullopt, referral_acquisition("x")).value());
  doc = attribution_acquisition_read(store);
  EXPECT_EQ(doc.document->key_thumbprint, other.key_thumbprint);
}

// A document that cannot be used and a store that fails are told apart. The first is a successful
// call that changes nothing, the second comes back as a failure carrying the store's own error.
TEST(AcquisitionDocumentTest, NewerCorruptAndStorage) {
  // The first text has a newer schema; the second has the current one but lacks the other members.
  // Neither may be overwritten by a new entry.
  for (const std::string text : {R"({"schema_version":2})", R"({"schema_version":1})"}) {
    MapStore store;
    store.put("attribution_acquisition", text);
    EXPECT_FALSE(
        attribution_acquisition_record(store, kBinding, TouchKind::referral, std::nullopt, referral_acquisition()).value());
    EXPECT_EQ(store.text("attribution_acquisition"), text);
    EXPECT_FALSE(attribution_acquisition_update(store, kBinding, TouchKind::referral, std::nullopt).value());
  }
  MapStore failing;
  failing.fail_read = StoreError{StoreErrorKind::io, 5};
  auto record =
      attribution_acquisition_record(failing, kBinding, TouchKind::referral, std::nullopt, referral_acquisition());
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.failure().store_error->io_code, 5);
  MapStore full;
  // The read of the empty store still succeeds here, so the failure comes from the write.
  full.fail_write = StoreError{StoreErrorKind::io, 28};
  EXPECT_FALSE(
      attribution_acquisition_record(full, kBinding, TouchKind::referral, std::nullopt, referral_acquisition()).ok());
}


// A reservation covers the needed number plus 1023 more, held at kMaxSequence, so that the
// document need not be written for each event.
TEST(SequenceReservation, MarkAndWrites) {
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t needed;
    std::uint64_t mark;
  };
  // The last two rows guard against wrap-around: kU64Max - 1000 plus 1023 would come out as 22 in
  // plain 64-bit arithmetic, far below the number asked for. The sum has to saturate before it is
  // capped.
  for (const Case& c : std::vector<Case>{{0, 1023},
                                         {1, 1024},
                                         {kMaxSequence - 1023, kMaxSequence},
                                         {kMaxSequence, kMaxSequence},
                                         {kU64Max - 1000, kMaxSequence},
                                         {kU64Max, kMaxSequence}}) {
    EXPECT_EQ(sequence_reservation_mark(c.needed), c.mark) << c.needed;
  }

  MapStore store;
  IdentityDocument identity = golden_identity();
  ASSERT_TRUE(identity_write(store, identity).ok());
  const std::string before = store.text("installation_identity");
  // Set after the first write, so that from here on a success proves that no write was tried.
  store.fail_write = StoreError{StoreErrorKind::io, 28};
  // N equal to the stored mark writes nothing (a write would fail here).
  ASSERT_TRUE(identity_reserve_event_sequence(store, identity, identity.sequence_reserved).ok());
  // A failed write leaves the state and the document as they were.
  EXPECT_FALSE(identity_reserve_event_sequence(store, identity, 5000).ok());
  EXPECT_EQ(identity.sequence_reserved, 1023u);
  EXPECT_EQ(store.text("installation_identity"), before);
  store.fail_write.reset();
  // The same request now goes through: 5000 is above the stored 1023, so the new mark is 5000 +
  // 1023 = 6023.
  ASSERT_TRUE(identity_reserve_event_sequence(store, identity, 5000).ok());
  EXPECT_EQ(identity.sequence_reserved, 6023u);
  ASSERT_TRUE(identity_reserve_event_sequence(store, identity, kMaxSequence).ok());
  // Read from the store rather than from the variable, to show that the mark was persisted.
  EXPECT_EQ(identity_read(store).document->sequence_reserved, kMaxSequence);
}

// The limit is 65,536 bytes of stored text, whitespace included.
TEST(PaidEvidencePath, SixtyFourKibLimit) {
  // Any record stands in for the paid evidence; only the generic path is under test.
  auto decode = [](std::string_view text) { return json_decode_identity_document(text); };
  auto validate = [](const IdentityDocument& d) { return validate_identity_document(d); };
  MapStore store;
  ASSERT_TRUE(paid_evidence_write(store, golden_identity(), validate).ok());
  std::string text = store.text("paid_evidence");
  // Position 1 lies just after the opening brace, where JSON allows spaces, so the content stays
  // the same and only the size grows. With 40,000 spaces the short document remains under the
  // limit; the further 30,000 below bring it above 70,000, and it reads as corrupt.
  text.insert(1, 40'000, ' ');
  store.put("paid_evidence", text);
  EXPECT_EQ(paid_evidence_read<IdentityDocument>(store, decode, validate).outcome, DocumentReadOutcome::present);
  text.insert(1, 30'000, ' ');
  store.put("paid_evidence", text);
  EXPECT_EQ(paid_evidence_read<IdentityDocument>(store, decode, validate).outcome, DocumentReadOutcome::corrupt);
  IdentityDocument bad = golden_identity();
  bad.server_origin = "x";
  // The write runs the given validator as well and hands its message on unchanged.
  EXPECT_EQ(paid_evidence_write(store, bad, validate).failure().message.text(), "identity server origin is invalid");
}

}  // namespace
}  // namespace mivo
