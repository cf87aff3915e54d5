#include "internal/mivo/client.h"

#include <dlfcn.h>

#include <cstring>

#include <gtest/gtest.h>

namespace norvale::mivo {
namespace {

using namespace std::chrono_literals;

TEST(StartupEvidenceTest, MemberOrderAndOmissions) {
  struct Case {
    StartupEvidence e;
    std::string want;
  };
  // The last case shows that device_signals is embedded as JSON, not as a quoted string.
  // Whitespace between tokens goes, while the member order, the number spellings 1.0 and 1e2, and
  // the spaces inside a string stay as given.
  const Case cases[] = {
      {{.installer_token = InstallerHandoff{"tok-1", MIVO_SOURCE_SIGNATURE_TAG}},
       R"({"schema_version":1,"installer_token":{"token":"tok-1","source":"signature_tag"}})"},
      {{}, R"({"schema_version":1})"},
      {{.incoming_link = "https://x.test/r?a=1&b=\"q\"", .referral_code = "CODE"},
       R"({"schema_version":1,"incoming_link":"https://x.test/r?a=1&b=\"q\"","referral_code":"CODE"})"},
      {{.referral_code = "C",
        .paid_evidence_overrides = PaidEvidenceOverrides{
            .device_signals = "{ \"z\" : 1.0,\n \"a\": [ 1e2, \"two words\\\" \" ] }", .lookup_address = "127.0.0.1"}},
       R"({"schema_version":1,"referral_code":"C","paid_evidence_overrides":{"device_signals":{"z":1.0,"a":[1e2,"two words\" "]},"lookup_address":"127.0.0.1"}})"},
  };
  for (const auto& c : cases) {
    auto got = StartupEvidenceJSON(c.e);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HandoffSourceTest, NamesBothWays) {
  // The known sources are 1 to 4. Since 0 is not among them, value_or(0) turns a failed parse into
  // a plain mismatch.
  for (HandoffSource s = 1; s <= 4; ++s) {
    auto name = HandoffSourceName(s);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(HandoffSourceText(s), *name);
    EXPECT_EQ(ParseHandoffSource(*name).value_or(0), s);
  }
  // For an unknown number the Text form still gives something printable with the number in it,
  // while the Name form fails.
  EXPECT_EQ(HandoffSourceText(9), "handoff_source_9");
  auto bad = HandoffSourceName(9);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "mivo: invalid_argument: unknown handoff source 9");
  // Names match by exact case. The parse error is text alone and carries no status, so StatusOf
  // has nothing to return.
  auto unknown = ParseHandoffSource("Signature_Tag");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "mivo: unknown handoff source \"Signature_Tag\"");
  EXPECT_EQ(StatusOf(unknown.error()), std::nullopt);
  EXPECT_EQ(ChangeKindText(5), "attribution_touch");
  EXPECT_EQ(ChangeKindText(3), "change_3");
}

// Used only as an address to compare with; this test never calls it.
int32_t NoChange(void*, uint32_t) { return 0; }

TEST(COptionsTest, FieldByField) {
  Options o{.server_origin = "https://a.test", .app_id = "app", .data_dir = "/d", .environment = 3, .key_scope = 2};
  COptions c;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the record was
  // built.
  ASSERT_FALSE(BuildCOptions(o, nullptr, 0, c));
  const cOptions* r = c.get();
  // Written as a number and not as sizeof, so a change in the size given to the library fails
  // here.
  EXPECT_EQ(r->structSize, 88u);
  EXPECT_EQ(r->flags, 0u);
  EXPECT_EQ(r->environment, 3u);
  EXPECT_EQ(r->keyScope, 2u);
  EXPECT_STREQ(r->serverOrigin, "https://a.test");
  ASSERT_NE(r->appKey, nullptr);  // empty texts are passed as a lone NUL
  EXPECT_STREQ(r->appKey, "");
  ASSERT_NE(r->appVersion, nullptr);
  EXPECT_STREQ(r->appID, "app");
  EXPECT_STREQ(r->dataDir, "/d");
  // Absent optional inputs stay null, unlike the empty texts above, so the library can tell "not
  // given" from "given but empty".
  EXPECT_EQ(r->startupEvidenceJSON, nullptr);
  EXPECT_EQ(r->initialCustomerUserID, nullptr);
  EXPECT_EQ(r->onChange, nullptr);
  EXPECT_EQ(r->userData, nullptr);

  o.allow_insecure_loopback = true;
  o.initial_customer_user_id = "cu-1";
  // Evidence with no member set still counts as given and yields the smallest document, not a null
  // pointer.
  o.startup_evidence = StartupEvidence{};
  COptions c2;
  // The 7 travels in the pointer-sized userData field as a plain number and must come back
  // unchanged.
  ASSERT_FALSE(BuildCOptions(o, &NoChange, 7, c2));
  EXPECT_EQ(c2.get()->flags, MIVO_FLAG_ALLOW_INSECURE_LOOPBACK);
  EXPECT_STREQ(c2.get()->initialCustomerUserID, "cu-1");
  EXPECT_STREQ(c2.get()->startupEvidenceJSON, R"({"schema_version":1})");
  EXPECT_EQ(c2.get()->onChange, &NoChange);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c2.get()->userData), 7u);
}

TEST(COptionsTest, RefusedTexts) {
  struct Case {
    Options o;
    std::string want;
  };
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone, it would
  // end after "a". The wanted texts are prefixes, and the one for device_signals stops before the
  // detail of the parse failure.
  const Case cases[] = {
      {{.app_id = std::string("a\0b", 3)}, "mivo: invalid_argument: a string argument contains a NUL byte"},
      {{.startup_evidence = StartupEvidence{.installer_token = InstallerHandoff{"t", 9}}},
       "mivo: invalid_argument: startup evidence: mivo: invalid_argument: unknown handoff source 9"},
      {{.startup_evidence = StartupEvidence{.paid_evidence_overrides = PaidEvidenceOverrides{.device_signals = "{"}}},
       "mivo: invalid_argument: startup evidence: device_signals: "},
  };
  for (const auto& c : cases) {
    COptions out;
    Error err = BuildCOptions(c.o, nullptr, 0, out);
    ASSERT_TRUE(err);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(err.text().rfind(c.want, 0), 0u) << err.text();
    EXPECT_TRUE(HasStatus(err, MIVO_INVALID_ARGUMENT));
  }
}

TEST(ShutdownMillisTest, RoundsUpAndCaps) {
  // Rounding up keeps a tiny wait from turning into none: 1ns gives 1, and 1ms + 1ns gives 2. Zero
  // and negative waits give 0. Fifty days are 4,320,000,000 ms, more than 32 bits can hold, so the
  // result stops at 4,294,967,295 instead of wrapping.
  const std::pair<std::chrono::nanoseconds, std::uint32_t> cases[] = {
      {1ns, 1},      {10s, 10000},     {0ns, 0},  {-5s, 0},  {1ms + 1ns, 2},
      {std::chrono::hours(24 * 50), 4294967295u}, {std::chrono::nanoseconds::max(), 4294967295u},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(ShutdownMillis(d), want) << d.count();
}

TEST(RecordsTest, OptionalSectionsAndWidths) {
  // The sequence is the largest unsigned 64-bit value, which would lose digits if it were read
  // through a double. A JSON null leaves an optional member empty.
  auto touch = Decode<AttributionTouch>(
      R"({"schema_version":1,"change_sequence":18446744073709551615,"touch_kind":"paid","acquisition":null,"paid_network_id":null})");
  ASSERT_TRUE(touch.ok()) << touch.error().text();
  EXPECT_EQ(touch->change_sequence, UINT64_MAX);
  EXPECT_FALSE(touch->acquisition.has_value());
  EXPECT_FALSE(touch->paid_network_id.has_value());
  // A negative number is refused, not wrapped into the unsigned field.
  EXPECT_FALSE(Decode<AttributionTouch>(R"({"schema_version":1,"change_sequence":-1})").ok());
  // Decode skips the undeclared member "future" without failing.
  auto state = Decode<StartupState>(R"({"schema_version":1,"state":"ready","block_reason":"x","future":1})");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->state, "ready");
  EXPECT_EQ(state->block_reason, "x");
}

TEST(InstallerTokenTest, FromFileThroughStub) {
  auto lib = Load(MIVO_STUB_OK);
  ASSERT_TRUE(lib.ok()) << lib.error().text();
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so this reaches the copy
  // that Load opened. dlclose gives back just the extra reference; set_result is usable as long as
  // the library stays loaded.
  void* h = dlopen(MIVO_STUB_OK, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto set_result = reinterpret_cast<void (*)(std::int32_t, const char*)>(dlsym(h, "stub_set_result"));
  dlclose(h);

  set_result(MIVO_NOT_FOUND, nullptr);
  auto none = InstallerTokenFromFile(*lib, "/tmp/setup.exe");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "mivo: not_found");
  EXPECT_TRUE(HasStatus(none.error(), MIVO_NOT_FOUND));

  set_result(0, R"({"schema_version":1,"token":"tk","source":"launch_argument"})");
  auto tok = InstallerTokenFromFile(*lib, "/tmp/setup.exe");
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  EXPECT_EQ(tok->token, "tk");
  EXPECT_EQ(tok->source, MIVO_SOURCE_LAUNCH_ARGUMENT);

  // Here the library call succeeds and the decoding fails, so the error names the document type
  // and has no status.
  set_result(0, R"({"schema_version":1,"token":"tk","source":"usb_stick"})");
  auto bad = InstallerTokenFromFile(*lib, "/tmp/setup.exe");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "mivo: decode mivo.InstallerToken: mivo: unknown handoff source \"usb_stick\"");
  EXPECT_EQ(StatusOf(bad.error()), std::nullopt);

  // The script still holds the usb_stick document, which would give an error without a status.
  // Getting invalid_argument shows that the path itself was refused.
  auto nul = InstallerTokenFromFile(*lib, std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.ok());
  EXPECT_TRUE(HasStatus(nul.error(), MIVO_INVALID_ARGUMENT));
  set_result(0, nullptr);
}

}  // namespace
}  // namespace norvale::mivo
