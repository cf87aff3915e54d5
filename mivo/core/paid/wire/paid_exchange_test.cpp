/*
 * Pins the accepted values, the exact failure sentences and the exact request bytes of the
 * paid-evidence exchange. The reader tests start from a valid JSON value, let a table row change
 * one spot, dump it to text and compare failure_text with the expected sentence, where an empty
 * text means accepted. Refused rows also go through expect_failure_clean, which looks for the
 * row's own text in the failure. The request tests compare whole bodies, so member order and
 * base64 padding are fixed as well. Rows with several faults at once pin the order of the checks.
 */
#include "mivo/core/paid/wire/paid_exchange.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mivo/core/text/base64.h"
#include "mivo/core/time/timestamp.h"

namespace mivo {
namespace {

// Comes from a macro that the build must define. It has to be the spelling that reads back as
// LookupProviderKind::second_provider, which AcceptedRecord checks.
const std::string kSecond{MIVO_SECOND_LOOKUP_PROVIDER_ID};
const std::string kInstallation = "ins_0123456789abcdef0123456789abcdef";
const std::string kChallenge = "pch_0123456789abcdef0123456789abcdef";
// Has version digit 4 at index 14, inside the accepted 1 to 5. The conversion tests reuse it
// wherever the subject is not the point.
const std::string kUuid = "01234567-89ab-4def-8123-456789abcdef";
const std::string kNonce(43, 'N');

// The key defaults to null, which is what ip_api_free_v1 needs: the table below shows a key on
// that provider being refused.
JsonValue provider(std::string kind, std::string endpoint, JsonValue key = nullptr) {
  return JsonValue{{"provider", std::move(kind)}, {"endpoint", std::move(endpoint)}, {"api_key", std::move(key)}};
}

// A challenge that the reader accepts, with its seven members and both optional parts filled. The
// providers differ on purpose: the first may use plain http and has no key, the second needs https
// and carries "k.1". Rows address them by index 0 and 1, so their order matters. "AAEC" decodes to
// the bytes 0, 1, 2.
JsonValue base_challenge() {
  return JsonValue{{"challenge_id", kChallenge},
                   {"nonce", kNonce},
                   {"observed_ip", "192.0.2.7"},
                   {"ip_lookup_providers", JsonValue::array({provider("ip_api_free_v1", "http://one.test"),
                                                             provider(kSecond, "https://two.test", "k.1")})},
                   {"expires_at", "2030-01-02T03:04:05Z"},
                   {"replayed", false},
                   {"tpm_activation", {{"id_activation", "AAEC"}}}};
}

// n counts the bytes before encoding. 2,048 and 2,049 bytes both become 2,732 characters, so the
// two rows around the limit differ only in padding and content, and prove that the reader measures
// decoded bytes.
std::string activation_of(std::size_t n) { return base64_encode_padded(Bytes(n, 0x5a)); }

// Every failure must be one of the fixed sentences: it never carries what the
// body held at the faulty spot.
void expect_failure_clean(std::string_view failure, std::string_view injected) {
  // An empty text is found in any string, and one or two characters could occur in a fixed
  // sentence by chance, so such rows skip the search.
  if (injected.size() >= 3) {
    EXPECT_EQ(failure.find(injected), std::string_view::npos) << failure;
  }
}

// One fault in an otherwise valid answer. The receipt table uses the same type, as nothing in it
// is tied to the challenge.
struct ChallengeRow {
  const char* name;
  // Edits the fresh copy in place; it may also replace the value as a whole, as "not an object"
  // does with an array.
  std::function<void(JsonValue&)> change;
  std::string injected;  // a distinctive text the row puts into the body
  const char* failure;   // empty: accepted
};

TEST(PaidChallengeRead, Table) {
  // Rows follow the reader's stages: member names, the provider list, then single values.
  // Neighbouring rows often mark the two sides of a rule, such as an activation of 2,048 bytes
  // accepted and 2,049 refused. "AB==" has the right length and padding but leaves bits set that
  // the single decoded byte does not use, so it is not canonical. A provider with an unknown kind
  // fails in the typed read and so gets the schema sentence, not one about providers.
  const std::vector<ChallengeRow> rows = {
      {"valid", [](JsonValue&) {}, "", ""},
      {"eighth member", [](JsonValue& v) { v["extra_member"] = 1; }, "extra_member",
       "challenge response members are not exact"},
      {"activation missing", [](JsonValue& v) { v.erase("tpm_activation"); }, "", "challenge response members are not exact"},
      {"activation null", [](JsonValue& v) { v["tpm_activation"] = nullptr; }, "", ""},
      {"activation extra member", [](JsonValue& v) { v["tpm_activation"]["ek"] = "x"; }, "",
       "TPM activation members are not exact"},
      {"providers empty", [](JsonValue& v) { v["ip_lookup_providers"] = JsonValue::array(); }, "", ""},
      {"providers not an array", [](JsonValue& v) { v["ip_lookup_providers"] = "x"; }, "",
       "IP lookup provider members are not exact"},
      {"three providers",
       [](JsonValue& v) { v["ip_lookup_providers"].push_back(provider("ip_api_free_v1", "https://three.test")); },
       "three.test", "at most two IP lookup providers are supported"},
      {"two of ip_api_free_v1",
       [](JsonValue& v) { v["ip_lookup_providers"][1] = provider("ip_api_free_v1", "https://dup.test"); }, "dup.test",
       "IP lookup providers must be unique"},
      {"provider without api_key", [](JsonValue& v) { v["ip_lookup_providers"][0].erase("api_key"); }, "",
       "IP lookup provider members are not exact"},
      {"provider with extra member", [](JsonValue& v) { v["ip_lookup_providers"][0]["x"] = 1; }, "",
       "IP lookup provider members are not exact"},
      {"unknown provider kind", [](JsonValue& v) { v["ip_lookup_providers"][0]["provider"] = "other_v9"; }, "other_v9",
       "JSON does not match its schema"},
      {"http for the second provider",
       [](JsonValue& v) { v["ip_lookup_providers"][1]["endpoint"] = "http://plain.test"; }, "plain.test",
       "IP lookup provider endpoint must be an HTTPS URL (HTTP only for ip_api_free_v1) without query or fragment"},
      {"query for the first provider",
       [](JsonValue& v) { v["ip_lookup_providers"][0]["endpoint"] = "https://one.test/?a=b"; }, "one.test",
       "IP lookup provider endpoint must be an HTTPS URL (HTTP only for ip_api_free_v1) without query or fragment"},
      {"fragment for the second provider",
       [](JsonValue& v) { v["ip_lookup_providers"][1]["endpoint"] = "https://two.test/#frag"; }, "#frag",
       "IP lookup provider endpoint must be an HTTPS URL (HTTP only for ip_api_free_v1) without query or fragment"},
      {"key for ip_api_free_v1", [](JsonValue& v) { v["ip_lookup_providers"][0]["api_key"] = "secret-key"; },
       "secret-key", "IP lookup provider key is invalid"},
      {"nonce of 44", [](JsonValue& v) { v["nonce"] = std::string(44, 'N'); }, std::string(44, 'N'),
       "paid evidence nonce is invalid"},
      {"nonce with plus", [](JsonValue& v) { v["nonce"] = std::string(42, 'N') + "+"; }, "NNN+",
       "paid evidence nonce is invalid"},
      {"nonce with equals", [](JsonValue& v) { v["nonce"] = std::string(42, 'N') + "="; }, "NNN=",
       "paid evidence nonce is invalid"},
      {"observed ::1", [](JsonValue& v) { v["observed_ip"] = "::1"; }, "", ""},
      {"observed 1.2.3.256", [](JsonValue& v) { v["observed_ip"] = "1.2.3.256"; }, "1.2.3.256",
       "observed IP address is invalid"},
      {"observed host name", [](JsonValue& v) { v["observed_ip"] = "host.test"; }, "host.test",
       "observed IP address is invalid"},
      {"observed with port", [](JsonValue& v) { v["observed_ip"] = "192.0.2.7:80"; }, "192.0.2.7:80",
       "observed IP address is invalid"},
      {"activation of 2048", [](JsonValue& v) { v["tpm_activation"]["id_activation"] = activation_of(2048); }, "", ""},
      {"activation of 2049", [](JsonValue& v) { v["tpm_activation"]["id_activation"] = activation_of(2049); }, "",
       "TPM activation blob is empty or over 2 KiB"},
      {"activation empty", [](JsonValue& v) { v["tpm_activation"]["id_activation"] = ""; }, "",
       "TPM activation blob is empty or over 2 KiB"},
      {"activation missing padding", [](JsonValue& v) { v["tpm_activation"]["id_activation"] = "AAE"; }, "",
       "base64 is not canonical"},
      {"activation non-zero padding bits", [](JsonValue& v) { v["tpm_activation"]["id_activation"] = "AB=="; }, "",
       "base64 is not canonical"},
      {"upper-case A in challenge ID",
       [](JsonValue& v) { v["challenge_id"] = "pch_0123456789abcdef0123456789abcdeA"; }, "abcdeA",
       "paid evidence challenge ID is invalid"},
      {"evidence prefix as challenge ID",
       [](JsonValue& v) { v["challenge_id"] = "pev_0123456789abcdef0123456789abcdef"; }, "", 
       "paid evidence challenge ID is invalid"},
      {"expiry not a timestamp", [](JsonValue& v) { v["expires_at"] = "tomorrow"; }, "tomorrow",
       "timestamp is not an RFC 3339 UTC instant"},
      {"replayed as a string", [](JsonValue& v) { v["replayed"] = "true"; }, "", "JSON does not match its schema"},
      {"not an object", [](JsonValue& v) { v = JsonValue::array({1}); }, "", "challenge response members are not exact"},
  };
  for (const ChallengeRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new base for each row, so that one row's change cannot leak into the next.
    JsonValue v = base_challenge();
    row.change(v);
    // Goes through text, so the row exercises the size, UTF-8 and parse steps as well as the
    // checks on the value.
    const std::string body = v.dump();
    const Checked<PaidChallengeAnswer> got = paid_challenge_read(body);
    // failure_text gives "" for an accepted answer, which lets one comparison serve both kinds of
    // row.
    EXPECT_EQ(failure_text(got), row.failure);
    if (!got.ok()) expect_failure_clean(got.failure().text(), row.injected);
  }
}

// The table above looks at failures alone; here the values of an accepted answer are compared with
// what went in.
TEST(PaidChallengeRead, AcceptedRecord) {
  const Checked<PaidChallengeAnswer> got = paid_challenge_read(base_challenge().dump());
  // Stops the test on a refusal, since the lines below read through got.
  ASSERT_TRUE(got.ok()) << failure_text(got);
  EXPECT_EQ(got->challenge_id, kChallenge);
  EXPECT_EQ(got->observed_ip, "192.0.2.7");
  ASSERT_EQ(got->providers.size(), 2u);
  // Index 1 is the second provider of the base challenge, so this also shows that the list keeps
  // its order.
  EXPECT_EQ(got->providers[1].provider, LookupProviderKind::second_provider);
  EXPECT_EQ(got->providers[1].api_key, "k.1");
  // "AAEC" arrives decoded: four characters without padding give three bytes.
  EXPECT_EQ(got->id_activation, (Bytes{0x00, 0x01, 0x02}));
  // Formatting the parsed instant gives back the text that was sent, so no part of the time was
  // lost.
  EXPECT_EQ(format_utc_timestamp(got->expires_at), "2030-01-02T03:04:05Z");

  JsonValue v = base_challenge();
  // Null must end as an empty optional and not as an empty byte string, and replayed must be
  // carried over and not left at its default of false.
  v["tpm_activation"] = nullptr;
  v["replayed"] = true;
  const Checked<PaidChallengeAnswer> no_activation = paid_challenge_read(v.dump());
  ASSERT_TRUE(no_activation.ok());
  EXPECT_FALSE(no_activation->id_activation.has_value());
  EXPECT_TRUE(no_activation->replayed);
}

// Size, encoding and framing come before any member is looked at.
TEST(PaidAnswerFrame, SizeUtf8AndTrailingContent) {
  const std::string valid = base_challenge().dump();
  // Trailing spaces are allowed, so the padding changes the length alone: the body is exactly
  // 1,048,576 bytes and still valid. One more space must tip it over.
  std::string at_limit = valid + std::string(kPaidAnswerLimit - valid.size(), ' ');
  std::string over_limit = at_limit + " ";
  // The "not UTF-8" row cuts off the closing brace, puts in the byte 0xFF and adds the brace
  // again. That is bad syntax too, so the expected sentence shows that encoding is judged first.
  // The "duplicate member" row has none of the challenge's members, yet reports the duplicate,
  // which shows that the document check runs before the member names are compared.
  struct Row {
    const char* name;
    std::string body;
    const char* failure;
  } rows[] = {
      {"exactly 1 MiB", at_limit, ""},
      {"1 MiB and one byte", over_limit, "paid evidence document size is invalid"},
      {"empty", "", "paid evidence document size is invalid"},
      {"white space around", " \t\r\n" + valid + " \n \n", ""},
      {"second value", valid + " {}", "trailing JSON content"},
      {"not UTF-8", valid.substr(0, valid.size() - 1) + "\xff}", "JSON is not UTF-8"},
      {"duplicate member", R"({"a":1,"a":2})", "duplicate JSON object member"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_text(paid_challenge_read(row.body)), row.failure);
  }
  // The frame is shared: the same failures for the other two answers.
  EXPECT_EQ(failure_text(paid_evidence_receipt_read("")), "paid evidence document size is invalid");
  // Reuses the challenge padded to one byte over the limit; its content does not matter, because
  // the size is refused before anything is parsed.
  EXPECT_EQ(failure_text(pending_conversions_read(over_limit)), "paid evidence document size is invalid");
  // The first value is a valid empty list, so the failure can come only from the second value
  // behind it.
  EXPECT_EQ(failure_text(pending_conversions_read(R"({"conversions":[]} [])")), "trailing JSON content");
}

// A receipt that the reader accepts. The half second in "recollect_after" is there for the
// nanosecond check at the end of the test.
JsonValue base_receipt() {
  return JsonValue{{"evidence_id", "pev_0123456789abcdef0123456789abcdef"},
                   {"decision_state", "recheck"},
                   {"recollect_after", "2031-05-06T07:08:09.5Z"},
                   {"replayed", false}};
}

TEST(PaidEvidenceReceiptRead, Table) {
  // "recollect null" and "recollect missing" differ on purpose: the first is accepted, the second
  // breaks the exact member set. The "challenge prefix" row uses a well-formed ID with "pch_", so
  // the prefix alone causes the refusal.
  const std::vector<ChallengeRow> rows = {
      {"valid", [](JsonValue&) {}, "", ""},
      {"recollect null", [](JsonValue& v) { v["recollect_after"] = nullptr; }, "", ""},
      {"recollect missing", [](JsonValue& v) { v.erase("recollect_after"); }, "",
       "evidence response members are not exact"},
      {"fifth member", [](JsonValue& v) { v["more"] = 1; }, "", "evidence response members are not exact"},
      {"replayed as a string", [](JsonValue& v) { v["replayed"] = "true"; }, "", "JSON does not match its schema"},
      {"unknown decision", [](JsonValue& v) { v["decision_state"] = "maybe_later"; }, "maybe_later",
       "JSON does not match its schema"},
      {"challenge prefix", [](JsonValue& v) { v["evidence_id"] = kChallenge; }, "", "paid evidence ID is invalid"},
      {"recollect not a timestamp", [](JsonValue& v) { v["recollect_after"] = "soon-ish"; }, "soon-ish",
       "timestamp is not an RFC 3339 UTC instant"},
  };
  for (const ChallengeRow& row : rows) {
    SCOPED_TRACE(row.name);
    JsonValue v = base_receipt();
    row.change(v);
    const Checked<PaidEvidenceAnswer> got = paid_evidence_receipt_read(v.dump());
    EXPECT_EQ(failure_text(got), row.failure);
    if (!got.ok()) expect_failure_clean(got.failure().text(), row.injected);
  }
  const Checked<PaidEvidenceAnswer> got = paid_evidence_receipt_read(base_receipt().dump());
  ASSERT_TRUE(got.ok());
  // The spelling "recheck" must become its own enumerator; the struct's default is pending, so a
  // value that was not carried over would show.
  EXPECT_EQ(got->decision_state, DecisionState::recheck);
  ASSERT_TRUE(got->recollect_after.has_value());
  // ".5" of a second is 500,000,000 nanoseconds, so the fraction survives the read.
  EXPECT_EQ(got->recollect_after->nanoseconds(), 500'000'000u);
  JsonValue v = base_receipt();
  v["recollect_after"] = nullptr;
  // Null leaves the optional empty, which a caller can tell from any real instant.
  EXPECT_FALSE(paid_evidence_receipt_read(v.dump())->recollect_after.has_value());
}

JsonValue conversion(std::string subject, std::string name) {
  return JsonValue{{"subject_id", std::move(subject)}, {"event_name", std::move(name)}};
}

// Here a row carries the whole list instead of a change to a base, and the loop wraps it in the
// "conversions" object.
TEST(PendingConversionsRead, Table) {
  // Builds n valid entries that share one subject and differ in the number at the end of the name.
  // The accepted list of sixteen therefore also shows that a repeated subject is no fault.
  const auto many = [](std::size_t n) {
    JsonValue list = JsonValue::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(conversion(kUuid, "first_open_ip_" + std::to_string(i)));
    return list;
  };
  struct Row {
    const char* name;
    JsonValue conversions;
    std::string injected;
    const char* failure;
  };
  // Sixteen and seventeen stand on the two sides of the bound. "_system_open" is refused for its
  // prefix while "system" alone passes, so the underscore counts. A name of 65 bytes is one over
  // the limit. A number as name keeps the member names right and so gets as far as the typed read,
  // which answers with the schema sentence.
  const std::vector<Row> rows = {
      {"empty", JsonValue::array(), "", ""},
      {"sixteen", many(16), "", ""},
      {"seventeen", many(17), "", "pending conversions exceed their bound"},
      {"version 6", JsonValue::array({conversion("01234567-89ab-6def-8123-456789abcdef", "a")}), "6def",
       "conversion evidence subject must be a canonical lowercase event ID"},
      {"upper-case hex", JsonValue::array({conversion("01234567-89AB-4DEF-8123-456789ABCDEF", "a")}), "89AB",
       "conversion evidence subject must be a canonical lowercase event ID"},
      {"_system_open", JsonValue::array({conversion(kUuid, "_system_open")}), "_system_open",
       "paid conversion event name is invalid"},
      {"65 bytes", JsonValue::array({conversion(kUuid, std::string(65, 'e'))}), std::string(65, 'e'),
       "paid conversion event name is invalid"},
      {"leading space", JsonValue::array({conversion(kUuid, " spaced_name")}), "spaced_name",
       "paid conversion event name is invalid"},
      {"empty name", JsonValue::array({conversion(kUuid, "")}), "", "paid conversion event name is invalid"},
      {"system alone", JsonValue::array({conversion(kUuid, "system")}), "", ""},
      {"entry with a third member", JsonValue::array({JsonValue{{"subject_id", kUuid}, {"event_name", "a"}, {"x", 1}}}),
       "", "pending conversion members are not exact"},
      {"entry not an object", JsonValue::array({"abc"}), "", "pending conversion members are not exact"},
      {"name not a string", JsonValue::array({JsonValue{{"subject_id", kUuid}, {"event_name", 7}}}), "",
       "JSON does not match its schema"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The outer braces hold one pair, so the body is an object whose single member is the row's
    // list.
    const std::string body = JsonValue{{"conversions", row.conversions}}.dump();
    const Checked<std::vector<PendingConversion>> got = pending_conversions_read(body);
    EXPECT_EQ(failure_text(got), row.failure);
    if (!got.ok()) expect_failure_clean(got.failure().text(), row.injected);
  }
  // An object in place of the list gets the same sentence as a wrong member, because the reader
  // tests both in one condition.
  EXPECT_EQ(failure_text(pending_conversions_read(R"({"conversions":{}})")), "pending conversion members are not exact");
  EXPECT_EQ(failure_text(pending_conversions_read(R"({"conversions":[],"x":1})")),
            "pending conversion members are not exact");
  // Three entries numbered 0 to 2: the last must be "first_open_ip_2", which shows that the order
  // is kept.
  const Checked<std::vector<PendingConversion>> got = pending_conversions_read(JsonValue{{"conversions", many(3)}}.dump());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[2].event_name, "first_open_ip_2");
}

TEST(PaidIdentifiers, Forms) {
  // 128 is the longest key accepted; the first bad key below has 129.
  EXPECT_TRUE(is_idempotency_key(std::string(128, 'a')));
  EXPECT_TRUE(is_idempotency_key("Az09-._~"));
  // Covers the ways to fail: too long, empty, and a character outside the set, once a space and
  // once a slash.
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a/b")}) {
    EXPECT_FALSE(is_idempotency_key(bad)) << bad;
  }
  EXPECT_TRUE(is_canonical_uuid(kUuid));
  EXPECT_TRUE(is_canonical_uuid("01234567-89ab-1def-0123-456789abcdef"));  // variant digit not checked
  // Version digit 0 lies just below the accepted range; the list test above covers 6, just past
  // its end.
  EXPECT_FALSE(is_canonical_uuid("01234567-89ab-0def-8123-456789abcdef"));
  // Has the right length of 36, but its first hyphen stands at index 12. The refusal therefore
  // comes from index 8, where the text has a digit.
  EXPECT_FALSE(is_canonical_uuid("0123456789ab-4def-8123-456789abcdef0"));
  // Both texts have 43 characters and differ in the last one: "_" belongs to the URL alphabet, "/"
  // to the standard one.
  EXPECT_TRUE(is_base64url_43(std::string(42, 'a') + "_"));
  EXPECT_FALSE(is_base64url_43(std::string(42, 'a') + "/"));
}

TEST(PaidChallengeRequest, BodiesAndChecks) {
  // With no activation the body ends after "subject_id"; a null member would break this
  // comparison.
  EXPECT_EQ(*paid_challenge_request_json(kInstallation, "key-1", SubjectPurpose::install, kInstallation, std::nullopt),
            R"({"installation_id":")" + kInstallation + R"(","idempotency_key":"key-1","purpose":"install",)" +
                R"("subject_id":")" + kInstallation + R"("})");
  // Three bytes encode to "AQID" without padding, and the single byte 0xFF to "/w==". The second
  // shows both the padding and the standard alphabet, which differs from the URL form used for
  // nonces.
  EXPECT_EQ(*paid_challenge_request_json(kInstallation, "k", SubjectPurpose::conversion, kUuid,
                                         TpmActivationRequest{.ek_public = {1, 2, 3}, .ak_id_binding = {0xff}}),
            R"({"installation_id":")" + kInstallation + R"(","idempotency_key":"k","purpose":"conversion",)" +
                R"("subject_id":")" + kUuid + R"(","tpm_activation":{"ek_public":"AQID","ak_id_binding":"/w=="}})");
  // Each row fails for one reason. "bad installation" passes the same upper-case ID as subject, so
  // the two match and the form of the ID is what fails. "conversion without a UUID" gives a
  // subject that would be right for an install, so the purpose decides.
  struct Row {
    const char* name;
    std::string installation, key;
    SubjectPurpose purpose;
    std::string subject;
    const char* failure;
  } rows[] = {
      {"bad installation", "ins_0123456789ABCDEF0123456789abcdef", "k", SubjectPurpose::install,
       "ins_0123456789ABCDEF0123456789abcdef", "installation ID is invalid"},
      {"key of 129", kInstallation, std::string(129, 'k'), SubjectPurpose::install, kInstallation,
       "paid evidence idempotency key is invalid"},
      {"empty key", kInstallation, "", SubjectPurpose::install, kInstallation,
       "paid evidence idempotency key is invalid"},
      {"install for another installation", kInstallation, "k", SubjectPurpose::install,
       "ins_ffffffffffffffffffffffffffffffff", "paid evidence subject is invalid"},
      {"conversion without a UUID", kInstallation, "k", SubjectPurpose::conversion, kInstallation,
       "paid evidence subject is invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_text(paid_challenge_request_json(row.installation, row.key, row.purpose, row.subject,
                                                       std::nullopt)),
              row.failure);
  }
}

TEST(PaidEvidenceObject, ChecksInOrder) {
  // Default signals are enough, because none of the checks under test looks at them.
  const WindowsDeviceSignals signals{};
  const IpLookupResult ok{.status = LookupStatus::ok,
                          .provider = LookupProviderKind::ip_api_free_v1,
                          .ip = "192.0.2.7",
                          .flags = IpLookupFlags{},
                          .response_sha256 = std::string(43, 'd'),
                          .looked_up_at = "2030-01-01T00:00:00Z"};
  // The skipped and unavailable results set nothing but the status, the one lookup field that the
  // gate rule reads.
  const IpLookupResult skipped{.status = LookupStatus::skipped_route_vpn};
  const IpLookupResult unavailable{.status = LookupStatus::unavailable};
  // lookup is a reference to one of the three results above, so those must outlive the rows.
  struct Row {
    const char* name;
    std::string challenge, installation;
    SubjectPurpose purpose;
    std::string subject, observed;
    RouteGate gate;
    const IpLookupResult& lookup;
    // The rows "bad challenge first", "bad installation" and "bad subject" carry several faults at
    // once, a VPN gate with a finished lookup among them. Each repairs what the row before was
    // refused for, so the expected sentences move on from challenge to installation to subject.
    // Changing the order of the checks breaks these rows even if each check still works.
    const char* failure;
  } rows[] = {
      {"direct with ok", kChallenge, kInstallation, SubjectPurpose::install, kInstallation, "192.0.2.7",
       RouteGate::direct, ok, ""},
      {"vpn skipped", kChallenge, kInstallation, SubjectPurpose::conversion, kUuid, "::1", RouteGate::vpn, skipped, ""},
      {"unavailable gate, unavailable lookup", kChallenge, kInstallation, SubjectPurpose::install, kInstallation,
       "192.0.2.7", RouteGate::unavailable, unavailable, ""},
      {"vpn with ok", kChallenge, kInstallation, SubjectPurpose::install, kInstallation, "192.0.2.7", RouteGate::vpn, ok,
       "the IP lookup is skipped exactly when the route gate reports a VPN"},
      {"vpn with unavailable", kChallenge, kInstallation, SubjectPurpose::install, kInstallation, "192.0.2.7",
       RouteGate::vpn, unavailable, "the IP lookup is skipped exactly when the route gate reports a VPN"},
      {"direct skipped", kChallenge, kInstallation, SubjectPurpose::install, kInstallation, "192.0.2.7",
       RouteGate::direct, skipped, "the IP lookup is skipped exactly when the route gate reports a VPN"},
      {"unavailable gate skipped", kChallenge, kInstallation, SubjectPurpose::install, kInstallation, "192.0.2.7",
       RouteGate::unavailable, skipped, "the IP lookup is skipped exactly when the route gate reports a VPN"},
      {"bad challenge first", "pch_x", "ins_x", SubjectPurpose::install, "x", "x", RouteGate::vpn, ok,
       "paid evidence challenge ID is invalid"},
      {"bad installation", kChallenge, "ins_x", SubjectPurpose::install, "ins_x", "x", RouteGate::vpn, ok,
       "installation ID is invalid"},
      {"bad subject", kChallenge, kInstallation, SubjectPurpose::conversion, "x", "x", RouteGate::vpn, ok,
       "paid evidence subject is invalid"},
      {"observed with port", kChallenge, kInstallation, SubjectPurpose::install, kInstallation, "192.0.2.7:1",
       RouteGate::direct, ok, "observed IP address is invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PaidEvidencePayload payload{.challenge_id = row.challenge,
                                      .installation_id = row.installation,
                                      .purpose = row.purpose,
                                      .subject_id = row.subject,
                                      .observed_ip = row.observed,
                                      .route_gate = row.gate,
                                      .ip_lookup = row.lookup,
                                      .device_signals = signals};
    const Checked<JsonValue> got = paid_evidence_object_build(payload);
    EXPECT_EQ(failure_text(got), row.failure);
    // Refused rows have no object to look into. "platform" is not among the inputs set above, so
    // the builder must have added it.
    if (got.ok()) {
      EXPECT_EQ((*got)["challenge_id"], row.challenge);
      EXPECT_EQ((*got)["platform"], "windows");
    }
  }
}

TEST(PaidEvidenceRequest, GoldenBodies) {
  // Given with "zeta" first, while the expected body has "alpha" first: the members come out
  // sorted by name, whatever order they were put in.
  const JsonValue evidence{{"zeta", 1}, {"alpha", "x"}};
  const std::string digest(43, 'D');
  // The part shared by both golden bodies, up to the attestation object; the closing "}}" at the
  // end of each expected text ends that object and the request.
  const std::string head =
      R"({"installation_id":")" + kInstallation + R"(","challenge_id":")" + kChallenge +
      R"(","evidence":{"alpha":"x","zeta":1},"evidence_digest":")" + digest + R"(","tpm_attestation":)";
  // With nothing but a status, the attestation still has its seven members: the unfilled ones are
  // null and the certificate list is [].
  EXPECT_EQ(*paid_evidence_request_json(kInstallation, kChallenge, evidence, digest,
                                        tpm_attestation_of(TpmAttestationStatus::unsupported)),
            head + R"({"activation_secret":null,"certify_info":null,"certify_signature":null,"ek_certificates":[],)"
                   R"("key_public":null,"local_test":null,"status":"unsupported"}})");
  // Lengths are chosen to show each kind of padding: three bytes give "BAUG" with none, two give
  // "CAk=" with one sign, one gives "Bw==" with two. The 32-byte part becomes 44 characters ending
  // in one "=". local_test is left unset and must appear as null.
  TpmAttestation certified;
  certified.status = TpmAttestationStatus::certified;
  certified.activation_secret = Bytes(32, 0);
  certified.ek_certificates = {Bytes{1}, Bytes{2, 3}};
  certified.certify_info = Bytes{4, 5, 6};
  certified.certify_signature = Bytes{7};
  certified.key_public = Bytes{8, 9};
  EXPECT_EQ(*paid_evidence_request_json(kInstallation, kChallenge, evidence, digest, certified),
            head + R"({"activation_secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","certify_info":"BAUG",)"
                   R"("certify_signature":"Bw==","ek_certificates":["AQ==","AgM="],"key_public":"CAk=",)"
                   R"("local_test":null,"status":"certified"}})");

  // Bare prefixes such as "ins_" fail on length, being 4 characters instead of 36. In the last row
  // the IDs, the digest and the object type are all right, and the bad byte sits inside a string
  // of the evidence, so the failure comes from the final check on the written text.
  struct Row {
    const char* name;
    std::string installation, challenge;
    JsonValue evidence;
    std::string digest;
    const char* failure;
  } rows[] = {
      {"bad installation", "ins_", kChallenge, evidence, digest, "installation ID is invalid"},
      {"bad challenge", kInstallation, "pch_", evidence, digest, "paid evidence challenge ID is invalid"},
      {"evidence array", kInstallation, kChallenge, JsonValue::array(), digest, "paid evidence must be an object"},
      {"digest of 42", kInstallation, kChallenge, evidence, std::string(42, 'D'), "paid evidence digest is invalid"},
      {"evidence not UTF-8", kInstallation, kChallenge, JsonValue{{"a", "\xff"}}, digest, "request does not serialize"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_text(paid_evidence_request_json(row.installation, row.challenge, row.evidence, row.digest,
                                                      tpm_attestation_of(TpmAttestationStatus::unsupported))),
              row.failure);
  }
}

TEST(PendingConversionsRequest, Body) {
  // The whole body is compared, so a second member would fail the test.
  EXPECT_EQ(*pending_conversions_request_json(kInstallation), R"({"installation_id":")" + kInstallation + R"("})");
  // "ins_0" has the right prefix and a valid digit but 1 digit instead of 32.
  EXPECT_EQ(failure_text(pending_conversions_request_json("ins_0")), "installation ID is invalid");
}

}  // namespace
}  // namespace mivo
