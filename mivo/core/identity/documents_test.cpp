/*
 * Pins how the privacy code, customer user and attribution touch documents are validated,
 * serialized and read back, using the fake MapStore as storage. The table-driven tests start from
 * a valid document or text, alter it and compare the exact failure message or the read outcome,
 * where an empty message means success. Round trips go through a write and then a read of the same
 * store, and injected store errors show how storage failures stay apart from bad content. Message
 * wording, size limits and the order of the checks are therefore part of what a change must keep.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mivo/core/identity/documents.h"
#include "mivo/core/identity/test_fakes.h"

namespace mivo {
namespace {

using identity_test::MapStore;

// Shaped like a UUID, though validation does not depend on that form: 128 letters "a" pass as a
// generation too.
const std::string kGeneration = "0b0e6f2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
// Exactly 43 characters, 26 lowercase, 14 uppercase and "-_0", which is the length of a SHA-256
// digest in unpadded base64url. Cases below drop one character, add one or put "=" at the end, and
// each is rejected, so the length here must not change.
const std::string kThumbprint = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN-_0";

// Returned by value, so each test alters its own copy. The tests below spell out the stored text
// with these same values; a change to a literal here has to be repeated there.
PrivacyCodeDocument golden() {
  return {.schema_version = 1,
          .bootstrap_generation = kGeneration,
          .key_thumbprint = kThumbprint,
          .protection = "dpapi_user",
          .protected_code = "AQIDBA",
          .registered = false};
}

// Besides single faults, some rows break two fields at once to pin which check runs first. With
// schema 0 and thumbprint "x" the schema message must win; with generation " a" and an empty
// thumbprint the generation message must win.
TEST(PrivacyCodeDocumentTest, ValidationOrder) {
  struct Case {
    std::string name;
    std::function<void(PrivacyCodeDocument&)> mutate;
    std::string_view message;  // empty: valid
  };
  // Limits are tested on both sides: a generation of 128 characters passes and 129 fails, a
  // protected code of 8192 passes and 8193 fails. The "+" and "=" rows keep the protected code to
  // the unpadded base64url alphabet.
  const std::vector<Case> cases = {
      {"golden", [](PrivacyCodeDocument&) {}, ""},
      {"schema 2", [](PrivacyCodeDocument& d) { d.schema_version = 2; }, "privacy code schema is unsupported"},
      {"schema first", [](PrivacyCodeDocument& d) { d.schema_version = 0; d.key_thumbprint = "x"; },
       "privacy code schema is unsupported"},
      {"empty generation", [](PrivacyCodeDocument& d) { d.bootstrap_generation.clear(); },
       "bootstrap generation is invalid"},
      {"generation 129", [](PrivacyCodeDocument& d) { d.bootstrap_generation.assign(129, 'a'); },
       "bootstrap generation is invalid"},
      {"generation 128", [](PrivacyCodeDocument& d) { d.bootstrap_generation.assign(128, 'a'); }, ""},
      {"generation control", [](PrivacyCodeDocument& d) { d.bootstrap_generation = "a\nb"; },
       "bootstrap generation is invalid"},
      {"generation before thumbprint", [](PrivacyCodeDocument& d) { d.bootstrap_generation = " a"; d.key_thumbprint = ""; },
       "bootstrap generation is invalid"},
      {"thumbprint 42", [](PrivacyCodeDocument& d) { d.key_thumbprint.pop_back(); }, "key thumbprint is invalid"},
      {"thumbprint padded", [](PrivacyCodeDocument& d) { d.key_thumbprint.back() = '='; }, "key thumbprint is invalid"},
      {"protection empty", [](PrivacyCodeDocument& d) { d.protection.clear(); }, "privacy code protection is invalid"},
      {"protection 65", [](PrivacyCodeDocument& d) { d.protection.assign(65, 'p'); }, "privacy code protection is invalid"},
      {"protection trailing space", [](PrivacyCodeDocument& d) { d.protection = "p "; },
       "privacy code protection is invalid"},
      {"code empty", [](PrivacyCodeDocument& d) { d.protected_code.clear(); }, "protected privacy code is invalid"},
      {"code 8192", [](PrivacyCodeDocument& d) { d.protected_code.assign(8192, 'A'); }, ""},
      {"code 8193", [](PrivacyCodeDocument& d) { d.protected_code.assign(8193, 'A'); }, "protected privacy code is invalid"},
      {"code plus", [](PrivacyCodeDocument& d) { d.protected_code = "AQ+D"; }, "protected privacy code is invalid"},
      {"code padding", [](PrivacyCodeDocument& d) { d.protected_code = "AQ=="; }, "protected privacy code is invalid"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one mutation from leaking into the next.
    PrivacyCodeDocument d = golden();
    c.mutate(d);
    const auto result = validate_privacy_code_document(d);
    EXPECT_EQ(failure_text(result), c.message) << c.name;
  }
}

TEST(PrivacyCodeDocumentTest, WriteThenReadRoundTrips) {
  MapStore store;
  ASSERT_TRUE(privacy_code_write(store, golden()).ok());
  // Comparing the whole text, not parsed values, fixes the member names, their order and the
  // absence of whitespace in what is stored.
  EXPECT_EQ(store.text("privacy_support_code"),
            R"({"schema_version":1,"bootstrap_generation":")" + kGeneration + R"(","key_thumbprint":")" + kThumbprint +
                R"(","protection":"dpapi_user","protected_code":"AQIDBA","registered":false})");
  const auto read = privacy_code_read(store);
  // ASSERT rather than EXPECT, because the next line dereferences the optional document, which
  // only a present outcome fills.
  ASSERT_EQ(read.outcome, DocumentReadOutcome::present);
  EXPECT_EQ(*read.document, golden());
}

TEST(PrivacyCodeDocumentTest, WriteFailures) {
  MapStore store;
  PrivacyCodeDocument bad = golden();
  bad.protection.clear();
  auto invalid = privacy_code_write(store, bad);
  ASSERT_FALSE(invalid.ok());
  // A refused document is told from a failed store by the missing `store_error`; the message then
  // says which check failed, and nothing reaches the store.
  EXPECT_FALSE(invalid.failure().store_error.has_value());
  EXPECT_EQ(invalid.failure().message.text(), "privacy code protection is invalid");
  EXPECT_TRUE(store.docs.empty());

  PrivacyCodeDocument big = golden();
  big.protected_code.assign(8192, 'A');
  big.bootstrap_generation.assign(128, 'g');
  ASSERT_TRUE(privacy_code_write(store, big).ok());  // well below 16 KiB

  // From here on writes fail, so the golden document must not replace the big one. Its code has 6
  // characters, which is why reading back 8192 proves that the earlier version survived.
  store.fail_write = StoreError{StoreErrorKind::io, 28};
  auto failed = privacy_code_write(store, golden());
  ASSERT_FALSE(failed.ok());
  ASSERT_TRUE(failed.failure().store_error.has_value());
  EXPECT_EQ(failed.failure().store_error->io_code, 28);
  EXPECT_EQ(privacy_code_read(store).document->protected_code.size(), 8192u);  // the previous version stays
}

TEST(PrivacyCodeDocumentTest, ReadOutcomes) {
  // Written by hand with `registered` true, the opposite of the golden document; the corrupt
  // variants below are cut from this text.
  const std::string good = R"({"schema_version":1,"bootstrap_generation":")" + kGeneration + R"(","key_thumbprint":")" +
                           kThumbprint + R"(","protection":"dpapi_user","protected_code":"AQIDBA","registered":true})";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // absent: no document
    DocumentReadOutcome outcome;
  };
  std::string spaced_big = good;
  // Spaces after the opening brace leave the JSON valid, so size alone can make this text corrupt.
  spaced_big.insert(1, 16'384, ' ');
  // Cutting the last character removes the closing brace: alone that gives broken JSON, and with a
  // member and a new brace appended it gives valid JSON with an unknown or repeated member. The
  // schema 2 row shows that the version is judged before unknown members, so it reads as newer,
  // not corrupt.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, DocumentReadOutcome::absent},
      {"good", good, DocumentReadOutcome::present},
      {"too large", spaced_big, DocumentReadOutcome::corrupt},
      {"bad json", good.substr(0, good.size() - 1), DocumentReadOutcome::corrupt},
      {"empty", "", DocumentReadOutcome::corrupt},
      {"schema 0", R"({"schema_version":0})", DocumentReadOutcome::corrupt},
      {"schema negative", R"({"schema_version":-1})", DocumentReadOutcome::corrupt},
      {"schema 2 unknown members", R"({"schema_version":2,"sealed":{"v":[1]}})", DocumentReadOutcome::newer},
      {"schema 1 missing members", R"({"schema_version":1})", DocumentReadOutcome::corrupt},
      {"plain code member", good.substr(0, good.size() - 1) + R"(,"code":"AAAA"})", DocumentReadOutcome::corrupt},
      {"duplicate member", good.substr(0, good.size() - 1) + R"(,"registered":true})", DocumentReadOutcome::corrupt},
      {"fails validation", R"({"schema_version":1,"bootstrap_generation":"g","key_thumbprint":"short",)"
                           R"("protection":"p","protected_code":"AQ","registered":false})",
       DocumentReadOutcome::corrupt},
  };
  for (const Case& c : cases) {
    MapStore store;
    // A stored empty text is corrupt, whereas a name with nothing stored is absent, so the two
    // need separate rows.
    if (c.text) store.put("privacy_support_code", *c.text);
    const auto read = privacy_code_read(store);
    EXPECT_EQ(read.outcome, c.outcome) << c.name;
    // A document is handed out for the present outcome alone; newer and corrupt texts must not
    // leak a partly read one.
    EXPECT_EQ(read.document.has_value(), c.outcome == DocumentReadOutcome::present) << c.name;
  }
  MapStore failing;
  // A failing store must not look like an absent document, since a caller could then replace data
  // that still exists.
  failing.fail_read = StoreError{StoreErrorKind::io, 5};
  const auto read = privacy_code_read(failing);
  EXPECT_EQ(read.outcome, DocumentReadOutcome::storage);
  EXPECT_EQ(read.store_error.io_code, 5);
}


TEST(CustomerUserDocumentTest, ValidationOrderAndRoundTrip) {
  const CustomerUserDocument base{.schema_version = 1, .customer_user_id = "user-7",
                                  .bootstrap_generation = kGeneration, .key_thumbprint = kThumbprint};
  struct Case {
    std::string name;
    std::function<void(CustomerUserDocument&)> mutate;
    std::string_view message;
  };
  // The NUL row passes the length 3 explicitly, because a string built from the bare literal would
  // end at "a". Spaces around an ID are accepted and kept, while a trailing space in the privacy
  // code's protection is refused.
  const std::vector<Case> cases = {
      {"golden", [](CustomerUserDocument&) {}, ""},
      {"schema", [](CustomerUserDocument& d) { d.schema_version = 3; d.customer_user_id.clear(); },
       "customer user schema is unsupported"},
      {"empty id before binding", [](CustomerUserDocument& d) { d.customer_user_id.clear(); d.key_thumbprint.clear(); },
       "customer user ID is invalid"},
      {"id 256", [](CustomerUserDocument& d) { d.customer_user_id.assign(256, 'u'); }, ""},
      {"id 257", [](CustomerUserDocument& d) { d.customer_user_id.assign(257, 'u'); }, "customer user ID is invalid"},
      {"id with NUL", [](CustomerUserDocument& d) { d.customer_user_id = std::string("a\0b", 3); },
       "customer user ID is invalid"},
      {"id with spaces is kept", [](CustomerUserDocument& d) { d.customer_user_id = " a "; }, ""},
      {"generation", [](CustomerUserDocument& d) { d.bootstrap_generation.clear(); }, "bootstrap generation is invalid"},
      {"thumbprint", [](CustomerUserDocument& d) { d.key_thumbprint += "A"; }, "key thumbprint is invalid"},
  };
  for (const Case& c : cases) {
    CustomerUserDocument d = base;
    c.mutate(d);
    EXPECT_EQ(failure_text(validate_customer_user_document(d)), c.message) << c.name;
  }
  MapStore store;
  ASSERT_TRUE(customer_user_write(store, base).ok());
  const auto read = customer_user_read(store);
  ASSERT_EQ(read.outcome, DocumentReadOutcome::present);
  EXPECT_EQ(*read.document, base);
  CustomerUserDocument big = base;
  big.customer_user_id.assign(256, '"');  // each written as two bytes, still below 4 KiB
  EXPECT_TRUE(customer_user_write(store, big).ok());
}

TEST(AttributionTouchDocumentTest, PaidBinding) {
  // Fills in a valid schema and binding, so the rows vary only the touch kind and the two paid
  // IDs.
  auto touch = [](TouchKind kind, std::optional<std::string> network, std::optional<std::string> campaign) {
    return AttributionTouchDocument{.schema_version = 1, .bootstrap_generation = kGeneration,
                                    .key_thumbprint = kThumbprint, .touch_kind = kind,
                                    .paid_network_id = std::move(network), .paid_campaign_id = std::move(campaign)};
  };
  constexpr std::string_view kPaid = "attribution touch paid binding is invalid";
  struct Case {
    std::string name;
    AttributionTouchDocument document;
    std::string_view message;
  };
  // A paid touch needs both IDs, non-empty and within the length limit, and a referral must not
  // carry a network. The second row is also the document used for the round trip below, by its
  // index, so rows must not be inserted before it.
  const std::vector<Case> cases = {
      {"referral", touch(TouchKind::referral, std::nullopt, std::nullopt), ""},
      {"paid", touch(TouchKind::paid, "net", "camp"), ""},
      {"referral with network", touch(TouchKind::referral, "net", std::nullopt), kPaid},
      {"paid without campaign", touch(TouchKind::paid, "net", std::nullopt), kPaid},
      {"paid empty network", touch(TouchKind::paid, "", "camp"), kPaid},
      {"paid campaign 129", touch(TouchKind::paid, "net", std::string(129, 'c')), kPaid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(validate_attribution_touch_document(c.document)), c.message) << c.name;
  }
  MapStore store;
  ASSERT_TRUE(attribution_touch_write(store, cases[1].document).ok());
  EXPECT_EQ(*attribution_touch_read(store).document, cases[1].document);
}

TEST(DocumentSchemaProbe, ReportsNewerAndStorageOnly) {
  MapStore store;
  // With nothing stored the probe succeeds and reports no newer schema, as on a first start.
  EXPECT_FALSE(privacy_code_schema_probe(store)->newer);
  store.put("privacy_support_code", R"({"schema_version":7})");
  // Unparsable text is not reported as newer either; finding corruption is left to the read.
  store.put("customer_user", "not json");
  EXPECT_TRUE(privacy_code_schema_probe(store)->newer);
  EXPECT_FALSE(customer_user_schema_probe(store)->newer);
  // Only now do reads fail, and the probe must pass on the store's error instead of answering "not
  // newer".
  store.fail_read = StoreError{StoreErrorKind::io, 13};
  const auto failed = customer_user_schema_probe(store);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().io_code, 13);
}

}  // namespace
}  // namespace mivo
