/*
 * Checks that the paid value readers, the text readers and the builders agree with one another.
 * Case tables hold JSON text: parse turns it into a value for the value readers, while read_both,
 * a cursor or read_wire_text takes the text itself. Later tests go the other way, building JSON
 * from records, comparing the dump and reading one record back. The last ones cover equality,
 * cloning and the memory a failed list read may reserve.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "mivo/core/json/bounded.h"
#include "mivo/core/paid/wire/paid_values.h"
#include "mivo/testing/wire/read_both.h"

namespace mivo {
namespace {

// Bad input marks the running test as failed but does not stop it: the caller gets a default
// JsonValue and carries on.
JsonValue parse(std::string_view text) {
  const Checked<std::string_view> checked = json_check_document(text, 1 << 20);
  EXPECT_TRUE(checked.ok()) << text;
  if (!checked) return JsonValue();
  std::optional<JsonValue> v = json_parse_value(*checked);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue();
}

// A successful read gives an empty string. Table rows that expect success have an empty
// failure_has, which is found at position 0, so one assertion serves both outcomes.
template <class T>
std::string failure_of(const wire::ReadResult<T>& r) {
  return r.ok() ? std::string() : r.failure().description;
}

// Position alone gives each element its meaning: schema version 1, then os, session, tpm and
// locale. The Table test cuts this text at the locale array, which must therefore stay last and
// begin with null.
constexpr std::string_view kSignalsArray =
    R"([1, [19045, null, "workstation", null, null, false], ["interactive", false, "console"], [false, null, null], [null, "user", null]])";

// An enumeration may be written as its name, or as an object with that one name and a null value.
// A want of nullopt means the read must fail, as for a second member, a non-null value or another
// letter case.
TEST(PaidEnumerations, ValueAndTextForms) {
  struct Case {
    std::string text;
    std::optional<RouteGate> want;
  };
  const Case cases[] = {
      {R"("direct")", RouteGate::direct},
      {R"({"direct":null})", RouteGate::direct},
      {R"( { "vpn" : null } )", RouteGate::vpn},
      {R"(  "unavailable")", RouteGate::unavailable},
      {R"({"direct":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"direct":null,"unavailable":null})", std::nullopt},
      {R"("Direct")", std::nullopt},
      {R"("VPN")", std::nullopt},
      {"null", std::nullopt},
      {"1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::read_both<RouteGate>(c.text, c.text), c.want) << c.text;
    const wire::ReadResult<RouteGate> v = json_value_read_route_gate(parse(c.text));
    EXPECT_EQ(v.ok(), c.want.has_value()) << c.text;
    const Checked<std::string_view> checked = json_check_document(c.text, 1 << 10);
    // Every row is well-formed JSON, so a refusal after this point comes from the enumeration
    // reader and not from syntax.
    ASSERT_TRUE(checked.ok());
    JsonCursor cursor(*checked);
    const wire::ReadResult<RouteGate> t = paid_read_route_gate(cursor);
    EXPECT_EQ(t.ok(), c.want.has_value()) << c.text;
    if (t.ok() && c.want) {
      EXPECT_EQ(*t, *c.want);
    }
  }
}

TEST(PaidEnumerations, ObjectFormUsesOneNestingLevel) {
  // The cursor opens at most 128 levels; the one-member object is one of them.
  const auto read_at = [](int levels, std::string_view element) {
    std::string text(static_cast<std::size_t>(levels), '[');
    text += element;
    text += std::string(static_cast<std::size_t>(levels), ']');
    JsonCursor cursor(text);
    for (int i = 0; i < levels; ++i) EXPECT_TRUE(cursor.begin_array() && cursor.next_element());
    return paid_read_decision_state(cursor).ok();
  };
  // 127 arrays plus the object make 128 levels, which fits. Inside 128 arrays the object would be
  // level 129 and is refused, while the plain string opens nothing and still reads.
  EXPECT_TRUE(read_at(127, R"({"decided":null})"));
  EXPECT_FALSE(read_at(128, R"({"decided":null})"));
  EXPECT_TRUE(read_at(128, R"("decided")"));
}

// The result has two layers: the outer says whether the read worked, the inner optional whether a
// value was given. Null succeeds with an empty optional.
TEST(PaidEnumerations, LocalTestTpmNullIsAbsent) {
  const wire::ReadResult<std::optional<LocalTestTpm>> none = json_value_read_local_test_tpm(JsonValue(nullptr));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  const wire::ReadResult<std::optional<LocalTestTpm>> named = json_value_read_local_test_tpm(parse(R"({"local_test_virtual":null})"));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(**named, LocalTestTpm::local_test_virtual);
  EXPECT_FALSE(json_value_read_local_test_tpm(parse(R"("local_test")")).ok());
  // Elsewhere null is no variant.
  EXPECT_FALSE(json_value_read_route_gate(JsonValue(nullptr)).ok());
}

// Members are matched by exact name. An unknown, repeated or missing required member fails the
// whole read, while some members may be left out.
TEST(PaidMemberWalk, Records) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string failure_has;
  };
  // The capital Provider row has two faults, an unknown name and no provider member; the unknown
  // name is the one reported.
  const Case providers[] = {
      {"complete", R"({"provider":"ip_api_free_v1","endpoint":"https://a","api_key":null})", true, ""},
      {"extra weight", R"({"provider":"ip_api_free_v1","endpoint":"https://a","api_key":null,"weight":1})", false,
       "provider, endpoint, api_key"},
      {"capital Provider", R"({"Provider":"ip_api_free_v1","endpoint":"https://a"})", false, "unknown member"},
      {"missing endpoint", R"({"provider":"ip_api_free_v1"})", false, "missing member \"endpoint\""},
  };
  for (const Case& c : providers) {
    const wire::ReadResult<LookupProvider> r = json_value_read_lookup_provider(parse(c.text));
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_NE(failure_of(r).find(c.failure_has), std::string::npos) << c.name << ": " << failure_of(r);
    EXPECT_EQ(testing::read_both<LookupProvider>(c.text, c.name).has_value(), c.ok) << c.name;
  }

  // manufacturer_id must be present although its value may be null, whereas version may be left
  // out altogether.
  EXPECT_FALSE(testing::read_both<TpmSignals>(R"({"present":true,"version":"2.0"})", "no manufacturer"));
  const std::optional<TpmSignals> null_id =
      testing::read_both<TpmSignals>(R"({"present":true,"version":"2.0","manufacturer_id":null})", "null id");
  ASSERT_TRUE(null_id);
  EXPECT_FALSE(null_id->manufacturer_id.value);
  const std::optional<TpmSignals> no_version =
      testing::read_both<TpmSignals>(R"({"present":false,"manufacturer_id":"00001014"})", "no version");
  ASSERT_TRUE(no_version);
  EXPECT_FALSE(no_version->version);
  EXPECT_EQ(no_version->manufacturer_id.value, 0x1014u);

  const std::optional<PaidEvidenceReceipt> receipt = testing::read_both<PaidEvidenceReceipt>(
      R"({"evidence_id":"pev_1","decision_state":"pending","replayed":false})", "no recollect");
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(receipt->recollect_after);
  EXPECT_FALSE(testing::read_both<PaidEvidenceReceipt>(
      R"({"evidence_id":"pev_1","decision_state":"pending","recollect_after":null})", "no replayed"));

  struct Build {
    std::string build;
    bool ok;
  };
  // build is an unsigned 32-bit number: 4294967295 is 2^32 - 1 and fits, one more does not. 1.0 is
  // refused although its value is whole.
  for (const Build& b : {Build{"4294967295", true}, Build{"4294967296", false}, Build{"-1", false}, Build{"1.0", false}}) {
    const std::string text = R"({"build":)" + b.build +
                             R"(,"ubr":null,"product_type":"workstation","product_info":null,"edition_id":null,"server_core":false})";
    const std::optional<OsSignals> os = testing::read_both<OsSignals>(text, b.build);
    EXPECT_EQ(os.has_value(), b.ok) << b.build;
    if (os) {
      EXPECT_FALSE(os->ubr);
    }
  }

  // A repeated member in stored text fails (a parsed value cannot hold one).
  EXPECT_FALSE(wire::read_wire_text<PendingConversion>(R"({"subject_id":"a","subject_id":"b","event_name":"e"})").ok());
}

TEST(PaidArrayForms, Table) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string failure_has;
  };
  const std::string signals(kSignalsArray);
  const std::string six = signals.substr(0, signals.size() - 1) + ", 7]";
  // Cuts from the comma before the locale array, the one inner array that starts with null, and
  // closes the outer array again. That leaves the schema version, os, session and tpm: four
  // elements instead of five.
  const std::string four = signals.substr(0, signals.rfind(", [null")) + "]";
  const Case cases[] = {
      {"signals", signals, true, ""},
      {"signals with six", six, false, "fewer elements in array"},
      {"signals with four", four, false, "struct WindowsDeviceSignals with 5 elements"},
      {"signals as number", "5", false, "WindowsDeviceSignals"},
  };
  for (const Case& c : cases) {
    const wire::ReadResult<WindowsDeviceSignals> r = json_value_read_device_signals(parse(c.text));
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_NE(failure_of(r).find(c.failure_has), std::string::npos) << c.name << ": " << failure_of(r);
    EXPECT_EQ(testing::read_both<WindowsDeviceSignals>(c.text, c.name).has_value(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->schema_version, 1);
      EXPECT_EQ(r->os.build, 19045u);
      // The array holds seven nulls, and each has to come back as an absent value, not as zero or
      // an empty string.
      EXPECT_FALSE(r->os.ubr || r->os.product_info || r->os.edition_id || r->locale.region || r->locale.time_zone ||
                   r->tpm.version || r->tpm.manufacturer_id.value);
    }
  }

  const wire::ReadResult<LocaleSignals> locale = wire::read_record<LocaleSignals>(parse(R"([null, "user"])"));
  ASSERT_FALSE(locale.ok());
  EXPECT_NE(locale.failure().description.find("struct LocaleSignals with 3 elements"), std::string::npos);

  // Overrides may stop early, and whatever is not given keeps its default, so an empty array reads
  // as a default record. paid_check_overrides is stricter and asks for at least one override.
  const wire::ReadResult<OverridesWire> empty = json_value_read_overrides(parse("[]"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, OverridesWire{});
  EXPECT_EQ(paid_check_overrides(parse("[]")).failure().text(), "paid evidence overrides name no override");
  const wire::ReadResult<OverridesWire> gate = json_value_read_overrides(parse(R"([null, "vpn"])"));
  ASSERT_TRUE(gate.ok());
  EXPECT_EQ(*gate, OverridesWire{.route_gate = RouteGate::vpn});
  const Checked<PaidOverrides> checked_gate = paid_check_overrides(parse(R"([null, "vpn"])"));
  ASSERT_TRUE(checked_gate.ok());
  EXPECT_EQ(checked_gate->route_gate, RouteGate::vpn);
  EXPECT_FALSE(checked_gate->device_signals || checked_gate->lookup_address || checked_gate->tpm_attestation);
  // Five elements are too many even when all are null. The check then reports the schema mismatch,
  // not the lack of an override.
  EXPECT_NE(failure_of(json_value_read_overrides(parse(R"([null, null, null, null, null])"))).find("fewer elements"),
            std::string::npos);
  EXPECT_EQ(paid_check_overrides(parse(R"([null, null, null, null, null])")).failure().text(),
            "paid evidence overrides do not match their schema");
  EXPECT_FALSE(testing::read_both<OverridesWire>(R"([null, null, null, null, null])", "five overrides"));
  EXPECT_TRUE(testing::read_both<OverridesWire>(R"([null, "vpn"])", "two overrides"));

  const std::string challenge_head = R"(["pch_1", "n", "192.0.2.1", [["ip_api_free_v1", "https://a", null]], "t", false)";
  const wire::ReadResult<PaidChallenge> short_challenge = json_value_read_paid_challenge(parse(challenge_head + "]"));
  ASSERT_FALSE(short_challenge.ok());
  EXPECT_NE(short_challenge.failure().description.find("with 7 elements"), std::string::npos);
  // The seventh element, tpm_activation, must be there, but null will do. Overrides, by contrast,
  // accept an array that ends early.
  const wire::ReadResult<PaidChallenge> null_last = json_value_read_paid_challenge(parse(challenge_head + ", null]"));
  ASSERT_TRUE(null_last.ok());
  EXPECT_FALSE(null_last->tpm_activation);
  ASSERT_EQ(null_last->ip_lookup_providers.size(), 1u);
  EXPECT_TRUE(testing::read_both<PaidChallenge>(challenge_head + R"(, ["act"]])", "activation array"));

  // The response is itself an array of one element, the list, hence the three opening brackets.
  // Array and object entries may be mixed inside the list.
  const wire::ReadResult<PendingConversionsResponse> conversions =
      json_value_read_pending_conversions(parse(R"([[["s1", "e1"], {"subject_id":"s2","event_name":"e2"}]])"));
  ASSERT_TRUE(conversions.ok());
  EXPECT_EQ(conversions->conversions.size(), 2u);
  EXPECT_FALSE(json_value_read_pending_conversion_list(parse(R"([["s1","e1"], ["s2"], ["s3","e3"]])")).ok());
  EXPECT_FALSE(json_value_read_string_list(parse(R"(["a", 1])")).ok());
  EXPECT_FALSE(json_value_read_lookup_provider_list(parse(R"({})")).ok());
}

// The written form counts as well as the value: 2.0 and 1e3 are whole but refused. 2147483648 is
// one past the largest i32, and 9223372036854775808 one past the largest i64.
TEST(PaidNumbers, Readers) {
  EXPECT_FALSE(json_value_to_u32(parse("-1")).ok());
  EXPECT_FALSE(json_value_to_u32(parse("4294967296")).ok());
  EXPECT_FALSE(json_value_to_u32(parse("2.0")).ok());
  EXPECT_FALSE(json_value_to_u32(parse("1e3")).ok());
  EXPECT_EQ(*json_value_to_u32(parse("4294967295")), 4294967295u);
  EXPECT_EQ(*json_value_to_i64(parse("-5")), -5);
  EXPECT_EQ(*json_value_to_i64(parse("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(json_value_to_i64(parse("9223372036854775808")).ok());
  EXPECT_FALSE(json_value_to_i64(parse("1.0")).ok());
  EXPECT_EQ(*json_value_to_i32(parse("-2147483648")), INT32_MIN);
  EXPECT_FALSE(json_value_to_i32(parse("2147483648")).ok());
  EXPECT_FALSE(json_value_to_i32(parse("\"1\"")).ok());
}

// A vendor ID is text of exactly eight hex digits in either letter case, or null for none. The
// bare number 4116 equals 0x1014 but has the wrong type, so its message differs from that for
// malformed text.
TEST(PaidVendorId, ReadAndWrite) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::uint32_t> want;
    std::string failure_has;
  };
  const Case cases[] = {
      {"null", true, std::nullopt, ""},
      {R"("00001014")", true, 0x1014u, ""},
      {R"("0000abCD")", true, 0xABCDu, ""},
      {R"("FFFFFFFF")", true, 0xFFFFFFFFu, ""},
      {R"("1014")", false, std::nullopt, "TPM vendor ID is invalid"},
      {R"("0000ABCG")", false, std::nullopt, "TPM vendor ID is invalid"},
      {R"("000010140")", false, std::nullopt, "TPM vendor ID is invalid"},
      {"4116", false, std::nullopt, "expected"},
  };
  for (const Case& c : cases) {
    const wire::ReadResult<std::optional<std::uint32_t>> r = signals_read_tpm_vendor_id(parse(c.text));
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
    EXPECT_NE(failure_of(r).find(c.failure_has), std::string::npos) << c.text;
  }
  // Output is padded to eight upper-case digits. Without the padding 0x1014 would become 1014,
  // which the reader refuses in the table above.
  EXPECT_EQ(signals_write_tpm_vendor_id(0), "00000000");
  EXPECT_EQ(signals_write_tpm_vendor_id(0x1014), "00001014");
  EXPECT_EQ(signals_write_tpm_vendor_id(0xABCDEF12), "ABCDEF12");
}

TEST(PaidBuilders, Objects) {
  JsonValue evidence = JsonValue::object();
  // One member is set, yet the output has all seven: unset ones are written as null, not dropped.
  // The expected text also relies on names coming out in alphabetical order.
  json_value_put_ip_lookup(evidence, "ip_lookup", IpLookupResult{.status = LookupStatus::unavailable});
  EXPECT_EQ(evidence.dump(),
            R"({"ip_lookup":{"country_code":null,"flags":null,"ip":null,"looked_up_at":null,"provider":null,"response_sha256":null,"status":"unavailable"}})");

  JsonValue flags = lookup_flags_to_json_value(IpLookupFlags{.vpn = true});
  EXPECT_EQ(flags.dump(), R"({"abuser":null,"hosting":null,"proxy":null,"tor":null,"vpn":true})");

  JsonValue tpm = JsonValue::object();
  json_value_put_tpm_signals(tpm, "tpm", TpmSignals{});
  EXPECT_EQ(tpm.dump(), R"({"tpm":{"manufacturer_id":null,"present":false,"version":null}})");
  // Zero is a value of its own and becomes 00000000, whereas the default TpmSignals above, which
  // has no ID, gives null.
  json_value_put_tpm_vendor_id(tpm, "zero", 0u);
  json_value_put_tpm_vendor_id(tpm, "ibm", 0x1014u);
  EXPECT_EQ(tpm["zero"], "00000000");
  EXPECT_EQ(tpm["ibm"], "00001014");

  JsonValue signals = JsonValue::object();
  json_value_put_device_signals(signals, "device_signals", WindowsDeviceSignals{});
  json_value_put_u64(signals, "schema_version", 1);
  // Despite its name, json_value_put_u64 keeps the sign: -7 is written as -7 and does not wrap to
  // a huge unsigned number.
  json_value_put_u64(signals, "negative", -7);
  json_value_put_u32(signals, "u32", 4294967295u);
  EXPECT_TRUE(signals["schema_version"].is_number_integer());
  EXPECT_TRUE(signals["device_signals"]["schema_version"].is_number_integer());
  EXPECT_EQ(signals["schema_version"].dump(), "1");
  EXPECT_EQ(signals["negative"].dump(), "-7");
  EXPECT_EQ(signals["u32"].dump(), "4294967295");

  // A second put under the same name replaces the first, and an absent value still writes its
  // name, with null.
  JsonValue twice = JsonValue::object();
  json_value_put_string(twice, "a", "first");
  json_value_put_route_gate(twice, "a", RouteGate::vpn);
  json_value_put_lookup_provider_kind(twice, "p", std::nullopt);
  EXPECT_EQ(twice.dump(), R"({"a":"vpn","p":null})");
}

// product_info stays unset, so the round trip also covers a null among members that hold values.
TEST(PaidBuilders, DeviceSignalsReadBack) {
  WindowsDeviceSignals s;
  s.os = {.build = 22631, .ubr = 3007, .product_type = ProductType::server, .edition_id = "ServerStandard"};
  s.session = {.host_kind = HostKind::service, .remote_session = true, .protocol = SessionProtocol::rdp};
  s.tpm = {.present = true, .version = TpmVersion::v2_0, .manufacturer_id = {0x1014}};
  s.locale = {.region = "US", .region_scope = RegionScope::system_default, .time_zone = "UTC"};
  JsonValue object = JsonValue::object();
  json_value_put_device_signals(object, "s", s);
  const wire::ReadResult<WindowsDeviceSignals> back = json_value_read_device_signals(object["s"]);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  JsonValue parts = JsonValue::object();
  json_value_put_os_signals(parts, "os", s.os);
  json_value_put_session_signals(parts, "session", s.session);
  json_value_put_locale_signals(parts, "locale", s.locale);
  EXPECT_EQ(parts["os"], object["s"]["os"]);
  EXPECT_EQ(parts["session"], object["s"]["session"]);
  EXPECT_EQ(parts["locale"], object["s"]["locale"]);
}

// Fills all the members that the equality test changes one at a time. The optionals must hold a
// value, or resetting them would change nothing, and the two decision states must differ, or
// swapping them would go unnoticed.
Subject full_subject() {
  return Subject{.purpose = SubjectPurpose::conversion,
                 .subject_id = "0b7e4d2c-1f3a-4c5d-8e9f-0123456789ab",
                 .event_name = "purchase",
                 .created_at = "2024-03-01T08:00:00Z",
                 .attempt_key = "paid-conversion-k",
                 .phase = SubjectPhase::active,
                 .not_before = "2024-03-01T08:01:00Z",
                 .collections = 2,
                 .failures = 1,
                 .decision_state = DecisionState::recheck,
                 .route_gate = RouteGate::direct,
                 .lookup_status = LookupStatus::ok,
                 .failure_code = "network",
                 .decision_states = {DecisionState::pending, DecisionState::recheck}};
}

TEST(PaidEquality, SubjectsTouchAndClone) {
  const Subject base = full_subject();
  EXPECT_TRUE(paid_subject_equal(base, base));
  using Flip = void (*)(Subject&);
  // Each entry changes one member, in the order of full_subject. The new created_at names the same
  // instant with milliseconds added, so times are compared as text.
  const Flip flips[] = {
      [](Subject& s) { s.purpose = SubjectPurpose::install; },
      [](Subject& s) { s.subject_id += "x"; },
      [](Subject& s) { s.event_name.reset(); },
      [](Subject& s) { s.created_at = "2024-03-01T08:00:00.000Z"; },
      [](Subject& s) { s.attempt_key += "x"; },
      [](Subject& s) { s.phase = SubjectPhase::failed; },
      [](Subject& s) { s.not_before.reset(); },
      [](Subject& s) { ++s.collections; },
      [](Subject& s) { ++s.failures; },
      [](Subject& s) { s.decision_state = DecisionState::pending; },
      [](Subject& s) { s.route_gate.reset(); },
      [](Subject& s) { s.lookup_status = LookupStatus::unavailable; },
      [](Subject& s) { s.failure_code = "other"; },
      [](Subject& s) { std::swap(s.decision_states[0], s.decision_states[1]); },
  };
  // A new Subject member needs its own entry and a higher count here; the assert guards the length
  // of this list, not the size of Subject.
  static_assert(std::size(flips) == 14);
  for (std::size_t i = 0; i < std::size(flips); ++i) {
    Subject changed = base;
    flips[i](changed);
    EXPECT_FALSE(paid_subject_equal(base, changed)) << "member " << i;
  }

  const PaidTouchRecord touch{.payable_event_names = {"a", "b"}, .conversion_window_expires_at = "2024-04-01T00:00:00Z"};
  PaidTouchRecord reordered = touch;
  // Order matters in equality: a, b and b, a hold the same names but are different records.
  std::swap(reordered.payable_event_names[0], reordered.payable_event_names[1]);
  EXPECT_FALSE(paid_touch_record_equal(touch, reordered));
  EXPECT_TRUE(paid_touch_record_equal(touch, PaidTouchRecord(touch)));

  PaidEvidenceDocument original{.bootstrap_generation = "g1", .installation_id = "ins_1", .paid_touch = touch,
                                .attestation_key_binding = "AAAA", .conversion_event_names = {"purchase"},
                                .subjects = {base}};
  // The clone must own its nested lists. The changes below reach vectors at three different places
  // in the copy, and none may show in the original.
  PaidEvidenceDocument copy = paid_document_clone(original);
  EXPECT_EQ(copy, original);
  copy.subjects[0].decision_states.push_back(DecisionState::decided);
  copy.paid_touch->payable_event_names.push_back("c");
  copy.conversion_event_names[0] = "other";
  EXPECT_EQ(original.subjects[0].decision_states.size(), 2u);
  EXPECT_EQ(original.paid_touch->payable_event_names.size(), 2u);
  EXPECT_EQ(original.conversion_event_names[0], "purchase");
}

TEST(PaidListReaders, ReservationStaysWithinCap) {
  JsonValue many = JsonValue::array();
  for (int i = 0; i < 100000; ++i) many.push_back(JsonValue::array());
  // Every element is a short pending conversion: the read fails at the first.
  EXPECT_FALSE(json_value_read_pending_conversion_list(many).ok());
  // Calls the list reader with a vector of its own, because the wrapper above gives no vector to
  // measure when it fails. The capacity left behind shows what was reserved.
  std::vector<PendingConversion> out;
  const wire::ReadStatus s = wire::WireKind<std::vector<PendingConversion>>::read(many, out);
  EXPECT_FALSE(s.ok());
  // The limit is in bytes, so the number of entries it allows shrinks if PendingConversion grows.
  EXPECT_LE(out.capacity() * sizeof(PendingConversion), wire::kListReserveBytes);
}

}  // namespace
}  // namespace mivo
