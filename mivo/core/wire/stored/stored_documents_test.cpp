/*
 * Pins which JSON texts the stored document types accept and exactly which bytes the writer
 * produces for them. Tables of cases go through run_table, which hands each text to read_both and
 * compares only whether a value came back. Small builders splice raw JSON fragments into an
 * otherwise valid document, so a case can vary one spot. Direct decoder calls then check failure
 * texts and field values, and writer calls compare whole output strings, which makes member order
 * and the treatment of absent members part of the expectation.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/wire/stored/attribution_documents.h"
#include "mivo/core/wire/stored/evidence_wire.h"
#include "mivo/core/wire/stored/identity_document.h"
#include "mivo/core/wire/stored/local_documents.h"
#include "mivo/core/wire/stored/sdk_config.h"
#include "mivo/core/wire/writer.h"
#include "mivo/testing/wire/read_both.h"

namespace mivo {
namespace {

using testing::read_both;

struct Case {
  std::string name;
  std::string text;
  // Whether reading must give a value; the reason for a refusal is not compared.
  bool ok;
};

// T appears in no parameter, so each call has to name the document type explicitly.
template <class T>
void run_table(const std::vector<Case>& cases) {
  // EXPECT_EQ does not stop the loop, so one run reports every failing case, and the appended name
  // tells which one it was.
  for (const Case& c : cases) EXPECT_EQ(read_both<T>(c.text, c.name).has_value(), c.ok) << c.name;
}

const std::string kHex = "0123456789abcdef0123456789abcdef";
// Has to stay below kHex: objects in one source file are initialised in order of definition, and
// this one copies the other's text.
const std::string kIns = "ins_" + kHex;

TEST(StoredDocuments, EvidenceWire) {
  run_table<EvidenceWire>({
      {.name = "schema only", .text = R"({"schema_version":1})", .ok = true},
      {.name = "nulls", .text = R"({"schema_version":1,"incoming_link":null,"installer_token":null})", .ok = true},
      {.name = "no schema", .text = R"({"incoming_link":"https://x"})", .ok = false},
      {.name = "token without source", .text = R"({"schema_version":1,"installer_token":{"token":"t"}})", .ok = false},
      {.name = "token third member", .text = R"({"schema_version":1,"installer_token":{"token":"t","source":"s","x":1}})", .ok = false},
      {.name = "overrides number", .text = R"({"schema_version":1,"paid_evidence_overrides":5})", .ok = true},
      {.name = "schema 2", .text = R"({"schema_version":2})", .ok = true},
      {.name = "Schema_version", .text = R"({"schema_version":1,"Schema_version":1})", .ok = false},
      {.name = "unknown null member", .text = R"({"schema_version":1,"x":null})", .ok = false},
      {.name = "escaped name", .text = R"({"schema\u005fversion":1})", .ok = true},
      {.name = "array form", .text = R"([1,"l","c",["t","s"],{"route_gate":"vpn"}])", .ok = true},
      {.name = "array one short", .text = R"([1,"l","c",null])", .ok = false},
      {.name = "array one long", .text = R"([1,null,null,null,null,null])", .ok = false},
  });
  const std::optional<EvidenceWire> a = read_both<EvidenceWire>(R"({"schema_version":1})", "a");
  const std::optional<EvidenceWire> b =
      read_both<EvidenceWire>(R"({"schema_version":1,"incoming_link":null,"installer_token":null})", "b");
  ASSERT_TRUE(a && b);
  // Leaving a member out and giving it as null must produce equal objects, so later code cannot
  // tell the two apart.
  EXPECT_EQ(*a, *b);
  const Checked<EvidenceWire> full = json_decode_evidence_wire(
      R"({"schema_version":1,"referral_code":"abc","installer_token":{"token":"t","source":"s"},"paid_evidence_overrides":{"route_gate":"vpn"}})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->installer_token->source, "s");
  EXPECT_EQ((*full->paid_evidence_overrides)["route_gate"], "vpn");
  // One byte over the limit of 8,192.
  EXPECT_EQ(failure_text(json_decode_evidence_wire(std::string(8193, ' '))), "JSON document exceeds its size limit");
}

// The ID is placed between quotes by the function, but the other arguments are inserted as raw
// JSON. A platform text must therefore bring its own quotes, which also lets a case pass an object
// such as {"windows":null} instead.
std::string config(std::string_view installation_id = kIns, std::string_view platform = "\"windows\"",
                   std::string_view refresh = "3600", std::string_view modules = "[]", std::string_view stale = "7200") {
  return R"({"schema_version":1,"installation_id":")" + std::string(installation_id) +
         R"(","public_app_key_fingerprint":"f","product_family_id":"p","app_variant_id":"v","environment":"production","platform":)" +
         std::string(platform) + R"(,"app_id":"com.example.app","config_version":0,"refresh_after_seconds":)" +
         std::string(refresh) + R"(,"max_stale_seconds":)" + std::string(stale) + R"(,"modules":)" + std::string(modules) + "}";
}

TEST(StoredDocuments, WindowsSdkConfig) {
  const std::string module = R"({"name":"sdk","rule_enabled":false,"rollout_basis_points":0,"rollout_bucket":5,"enabled":true})";
  // An enumeration is accepted as its exact spelling or as an object with that spelling as key and
  // null as value. Integers refuse a fraction even when it is zero, so 3600.0 fails, and
  // 2147483648 is one past the signed 32-bit maximum. The extra-member case cuts the module's
  // closing brace with substr and appends a sixth member; the array case gives the five values by
  // position.
  run_table<WindowsSdkConfig>({
      {.name = "valid", .text = config(), .ok = true},
      {.name = "with module", .text = config(kIns, "\"windows\"", "3600", "[" + module + "]"), .ok = true},
      {.name = "upper-case id", .text = config("ins_0123456789ABCDEF0123456789abcdef"), .ok = false},
      {.name = "Windows", .text = config(kIns, "\"Windows\""), .ok = false},
      {.name = "object form", .text = config(kIns, R"({"windows":null})"), .ok = true},
      {.name = "fraction", .text = config(kIns, "\"windows\"", "3600.0"), .ok = false},
      {.name = "module extra member",
       .text = config(kIns, "\"windows\"", "3600", "[" + module.substr(0, module.size() - 1) + ",\"x\":1}]"), .ok = false},
      {.name = "module array form", .text = config(kIns, "\"windows\"", "3600", R"([["sdk",false,0,5,true]])"), .ok = true},
      {.name = "stale beyond i32", .text = config(kIns, "\"windows\"", "3600", "[]", "2147483648"), .ok = false},
  });
  // The ID breaks its rule, yet the caller gets the general schema text, not the rule's own
  // description.
  EXPECT_EQ(failure_text(json_decode_windows_sdk_config(config("ins_x"))), "JSON does not match its schema");
}

// Policy and state are inserted unquoted, so cases can pass any number text. Extra goes just
// before the closing brace and must start with its own comma.
std::string record(std::string_view policy = "1", std::string_view state = "1", std::string_view extra = "") {
  return R"({"installation_id":")" + kIns +
         R"(","product_family_id":"p","app_variant_id":"v","personal_link":"https://x/r/ABCDEFGH","referral_code":"ABCDEFGH","policy_version":)" +
         std::string(policy) + R"(,"state_version":)" + std::string(state) + std::string(extra) + "}";
}

// With reset_pending false the member is missing altogether; with true it is present and its value
// is false. The tail follows sequence_reserved and needs a leading comma, so optional members
// arrive after their declared position, which the object form allows.
std::string identity(std::string_view tail, std::string_view reason = "\"first_install\"",
                     std::string_view sequence = "0", bool reset_pending = true) {
  return R"({"schema_version":1,"bootstrap_generation":"g","key_thumbprint":"t","root_reset_reason":)" +
         std::string(reason) + (reset_pending ? R"(,"reset_pending":false)" : "") +
         R"(,"server_origin":"https://api.example","sequence_reserved":)" + std::string(sequence) + std::string(tail) + "}";
}

TEST(StoredDocuments, IdentityAndInstallationRecord) {
  // The sequence limit is 2^64 - 1, above what a signed 64-bit field could hold. The object form
  // of the reason needs exactly one key with null as its value: false in its place, or a second
  // spelling, is refused.
  run_table<IdentityDocument>({
      {.name = "minimal", .text = identity(""), .ok = true},
      {.name = "nulls", .text = identity(R"(,"installation":null,"activated_at":null,"activation_event":null)"), .ok = true},
      {.name = "no reset_pending", .text = identity("", "\"first_install\"", "0", false), .ok = false},
      {.name = "max sequence", .text = identity("", "\"first_install\"", "18446744073709551615"), .ok = true},
      {.name = "sequence -1", .text = identity("", "\"first_install\"", "-1"), .ok = false},
      {.name = "sequence 1.5", .text = identity("", "\"first_install\"", "1.5"), .ok = false},
      {.name = "Key_Lost", .text = identity("", "\"Key_Lost\""), .ok = false},
      {.name = "key_lost object", .text = identity("", R"({"key_lost":null})"), .ok = true},
      {.name = "key_lost object false", .text = identity("", R"({"key_lost":false})"), .ok = false},
      {.name = "two spellings", .text = identity("", R"({"key_lost":null,"local_reset":null})"), .ok = false},
      {.name = "event second member", .text = identity(R"(,"activation_event":{"event_id":"e","x":1})"), .ok = false},
      {.name = "with record", .text = identity(",\"installation\":" + record()), .ok = true},
      {.name = "record empty object", .text = identity(",\"installation\":{}"), .ok = false},
  });
  // Reads the record on its own, outside an identity. The refused bounds are 2^31 for the policy
  // version and 2^63 for the state version, each one past its signed maximum; -1 is accepted for
  // both. The array form carries the seven values in declared order.
  run_table<InstallationRecord>({
      {.name = "valid", .text = record(), .ok = true},
      {.name = "policy max", .text = record("2147483647"), .ok = true},
      {.name = "policy -1", .text = record("-1"), .ok = true},
      {.name = "policy beyond", .text = record("2147483648"), .ok = false},
      {.name = "state max", .text = record("1", "9223372036854775807"), .ok = true},
      {.name = "state -1", .text = record("1", "-1"), .ok = true},
      {.name = "state beyond", .text = record("1", "9223372036854775808"), .ok = false},
      {.name = "state 1.0", .text = record("1", "1.0"), .ok = false},
      {.name = "eighth member", .text = record("1", "1", R"(,"x":null)"), .ok = false},
      {.name = "code null", .text = R"({"installation_id":")" + kIns +
                                     R"(","product_family_id":"p","app_variant_id":"v","personal_link":"l","referral_code":null,"policy_version":1,"state_version":1})",
       .ok = false},
      {.name = "upper id", .text = R"({"installation_id":"ins_0123456789ABCDEF0123456789abcdef","product_family_id":"p","app_variant_id":"v","personal_link":"l","referral_code":"c","policy_version":1,"state_version":1})",
       .ok = false},
      {.name = "array form", .text = "[\"" + kIns + R"(","p","v","l","c",1,2])", .ok = true},
  });

  // The writer leaves absent members out, and writes a record's seven members in order.
  IdentityDocument doc{.schema_version = 1, .bootstrap_generation = "g", .key_thumbprint = "t",
                       .root_reset_reason = RootResetReason::key_lost, .server_origin = "https://a", .sequence_reserved = 9};
  // The initialiser does not name reset_pending, so it keeps false and is still written; only
  // absent optional members disappear.
  EXPECT_EQ(wire::write_document(doc),
            R"({"schema_version":1,"bootstrap_generation":"g","key_thumbprint":"t","root_reset_reason":"key_lost","reset_pending":false,"server_origin":"https://a","sequence_reserved":9})");
  // Positional initialisation follows the field order, and the first five fields are all texts, so
  // reordering them would still compile but put values in the wrong members.
  doc.installation = InstallationRecord{kIns, "p", "v", "l", "c", 2, -3};
  doc.activated_at = "2024-01-01T00:00:00Z";
  doc.activation_event = ActivationEventRecord{"e"};
  // The three members now present appear before sequence_reserved, at their declared place, not at
  // the end.
  EXPECT_EQ(wire::write_document(doc),
            R"({"schema_version":1,"bootstrap_generation":"g","key_thumbprint":"t","root_reset_reason":"key_lost","reset_pending":false,"server_origin":"https://a","installation":{"installation_id":")" +
                kIns +
                R"(","product_family_id":"p","app_variant_id":"v","personal_link":"l","referral_code":"c","policy_version":2,"state_version":-3},"activated_at":"2024-01-01T00:00:00Z","activation_event":{"event_id":"e"},"sequence_reserved":9})");
  // Decoding the written text must restore all ten fields, including the nested records and the
  // negative state version.
  EXPECT_EQ(*json_decode_identity_document(wire::write_document(doc)), doc);
}

TEST(StoredDocuments, PrivacyCodeAndCustomerUser) {
  // Stops before the closing brace so that each case can append its own ending.
  const std::string privacy =
      R"({"schema_version":1,"bootstrap_generation":"g","key_thumbprint":"t","protection":"dpapi_user","protected_code":"")";
  // A bool member takes neither null nor the number 1. A member named code fails the whole
  // document, so a plain code cannot slip in beside the protected one.
  run_table<PrivacyCodeDocument>({
      {.name = "valid, empty code", .text = privacy + R"(,"registered":false})", .ok = true},
      {.name = "no registered", .text = privacy + "}", .ok = false},
      {.name = "registered null", .text = privacy + R"(,"registered":null})", .ok = false},
      {.name = "registered 1", .text = privacy + R"(,"registered":1})", .ok = false},
      {.name = "plain code member", .text = privacy + R"(,"registered":true,"code":"ABCDEFGH"})", .ok = false},
  });
  // Members of the object form may come in any order. The 257-byte ID and the one with an escaped
  // zero byte both pass, because the member list sets no length or content rule; such limits
  // belong to whoever uses the value.
  run_table<CustomerUserDocument>({
      {.name = "binding first", .text = R"({"key_thumbprint":"t","bootstrap_generation":"g","schema_version":1,"customer_user_id":"u"})", .ok = true},
      {.name = "257 bytes", .text = R"({"schema_version":1,"customer_user_id":")" + std::string(257, 'u') + R"(","bootstrap_generation":"g","key_thumbprint":"t"})", .ok = true},
      {.name = "zero byte", .text = R"({"schema_version":1,"customer_user_id":"a\u0000b","bootstrap_generation":"g","key_thumbprint":"t"})", .ok = true},
      {.name = "customer_user member", .text = R"({"schema_version":1,"customer_user_id":"u","bootstrap_generation":"g","key_thumbprint":"t","customer_user":"x"})", .ok = false},
  });
  const PrivacyCodeDocument doc{1, "g", "t", "dpapi_user", "AAAA", true};
  EXPECT_EQ(wire::write_document(doc),
            R"({"schema_version":1,"bootstrap_generation":"g","key_thumbprint":"t","protection":"dpapi_user","protected_code":"AAAA","registered":true})");
}

TEST(StoredDocuments, AttributionDocuments) {
  // Left open without its closing brace; the cases add the remaining members and close it.
  const std::string head = R"({"schema_version":1,"bootstrap_generation":"g","key_thumbprint":"t")";
  // A network ID beside a referral touch is accepted: reading checks each member alone, not how
  // the members fit together.
  run_table<AttributionTouchDocument>({
      {.name = "referral", .text = head + R"(,"touch_kind":"referral"})", .ok = true},
      {.name = "nulls", .text = head + R"(,"touch_kind":"referral","paid_network_id":null,"paid_campaign_id":null})", .ok = true},
      {.name = "Paid", .text = head + R"(,"touch_kind":"Paid"})", .ok = false},
      {.name = "paid object", .text = head + R"(,"touch_kind":{"paid":null}})", .ok = true},
      {.name = "referral with network", .text = head + R"(,"touch_kind":"referral","paid_network_id":"n"})", .ok = true},
  });
  const std::string entry = R"({"touch_kind":"referral","committed":false,"source":"s","medium":"m"})";
  // An empty list is valid, but the list itself may be neither null nor missing. The short entry
  // omits its three optional members, whereas omitting committed fails the whole document. Two
  // entries of the same kind are both kept to the reader's satisfaction, as no uniqueness is
  // checked.
  run_table<AttributionAcquisitionDocument>({
      {.name = "empty entries", .text = head + R"(,"entries":[]})", .ok = true},
      {.name = "entries null", .text = head + R"(,"entries":null})", .ok = false},
      {.name = "no entries", .text = head + "}", .ok = false},
      {.name = "short entry", .text = head + ",\"entries\":[" + entry + "]}", .ok = true},
      {.name = "two referral entries", .text = head + ",\"entries\":[" + entry + "," + entry + "]}", .ok = true},
      {.name = "no committed", .text = head + R"(,"entries":[{"touch_kind":"referral","source":"s","medium":"m"}]})", .ok = false},
      {.name = "source null", .text = head + R"(,"entries":[{"touch_kind":"referral","committed":true,"source":null,"medium":"m"}]})", .ok = false},
  });
  const AttributionTouchDocument touch{1, "g", "t", TouchKind::referral, std::nullopt, std::nullopt};
  // These members use the default for absence, so they are written as null, unlike those of the
  // identity document.
  EXPECT_EQ(wire::write_document(touch),
            head + R"(,"touch_kind":"referral","paid_network_id":null,"paid_campaign_id":null})");
  const AcquisitionEntry e{TouchKind::paid, "pcm_x", true, "s", "m", std::nullopt, std::nullopt};
  // The paid campaign ID comes second, apart from the acquisition's own campaign_id at the end;
  // the two are separate members, and here only the first is set.
  EXPECT_EQ(wire::write_document(e),
            R"({"touch_kind":"paid","paid_campaign_id":"pcm_x","committed":true,"source":"s","medium":"m","campaign":null,"campaign_id":null})");
}

}  // namespace
}  // namespace mivo
