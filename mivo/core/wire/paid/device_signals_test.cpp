/*
 * Checks how raw device facts become the signals sent as paid evidence, and how those signals
 * travel to JSON and back. Facts first go through normalize_device_signals, which clamps, trims,
 * replaces or drops what is out of range. device_signals_to_value then writes the result, and
 * device_signals_from_value must read it back as an equal object. The last test pins down
 * is_clean_value, whose rules agree with what normalisation leaves behind in a text. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/wire/paid/device_signals.h"
#include "mivo/core/wire/json_writer.h"
#include "mivo/testing/wire/read_both.h"

namespace mivo {
namespace {

TEST(DeviceSignals, Normalisation) {
  struct Case {
    std::string name;
    DeviceFacts facts;
    WindowsDeviceSignals want;
  };
  // The signals expected when build 19045 is the sole fact given; the remaining members keep their
  // defaults. A case whose odd input is dropped expects exactly this.
  const auto base = [] {
    WindowsDeviceSignals s;
    s.os.build = 19045;
    return s;
  };
  // Applies one change to a fresh copy of base(), so a case states just its difference and cannot
  // affect the next one.
  const auto with = [&](auto change) {
    WindowsDeviceSignals s = base();
    change(s);
    return s;
  };
  // Numbers and texts are treated differently. A build is clamped to 10240..65535, so 9600 becomes
  // 10240 and 70000 becomes 65535, but a ubr above 2147483647 is dropped and 0 stays a real value,
  // distinct from none. Texts lose outer blanks, U+3000 included, and are cut to 64 characters for
  // the edition and 128 for the time zone. A quote, backslash, NUL or non-ASCII character turns
  // into one "?", so the two UTF-8 bytes of U+00C9 give a single "?". A region such as "us" or
  // "USA" is dropped, not corrected.
  const Case cases[] = {
      {.name = "build kept", .facts = {.build = 19045}, .want = base()},
      {.name = "build raised", .facts = {.build = 9600}, .want = with([](auto& s) { s.os.build = 10240; })},
      {.name = "build lowered", .facts = {.build = 70000}, .want = with([](auto& s) { s.os.build = 65535; })},
      {.name = "ubr dropped", .facts = {.ubr = 2147483648u, .build = 19045}, .want = base()},
      {.name = "ubr max", .facts = {.ubr = 2147483647u, .build = 19045},
       .want = with([](auto& s) { s.os.ubr = 2147483647u; })},
      {.name = "ubr 0", .facts = {.ubr = 0u, .build = 19045}, .want = with([](auto& s) { s.os.ubr = 0u; })},
      {.name = "edition trimmed", .facts = {.edition_id = "\u3000 Professional\t", .build = 19045},
       .want = with([](auto& s) { s.os.edition_id = "Professional"; })},
      {.name = "edition quote and backslash", .facts = {.edition_id = "a\"b\\c", .build = 19045},
       .want = with([](auto& s) { s.os.edition_id = "a?b?c"; })},
      {.name = "edition only blanks", .facts = {.edition_id = "  ", .build = 19045}, .want = base()},
      {.name = "edition 100", .facts = {.edition_id = std::string(100, 'e'), .build = 19045},
       .want = with([](auto& s) { s.os.edition_id = std::string(64, 'e'); })},
      {.name = "edition E acute", .facts = {.edition_id = "\u00C9", .build = 19045},
       .want = with([](auto& s) { s.os.edition_id = "?"; })},
      {.name = "edition NUL kept as ?", .facts = {.edition_id = std::string("\0a", 2), .build = 19045},
       .want = with([](auto& s) { s.os.edition_id = "?a"; })},
      {.name = "region US", .facts = {.build = 19045, .region = "US"}, .want = with([](auto& s) { s.locale.region = "US"; })},
      {.name = "region us", .facts = {.build = 19045, .region = "us"}, .want = base()},
      {.name = "region USA", .facts = {.build = 19045, .region = "USA"}, .want = base()},
      {.name = "region 419", .facts = {.build = 19045, .region = "419"}, .want = with([](auto& s) { s.locale.region = "419"; })},
      {.name = "time zone non-ASCII", .facts = {.build = 19045, .time_zone = "Z\u00FCrich Time"},
       .want = with([](auto& s) { s.locale.time_zone = "Z?rich Time"; })},
      {.name = "time zone 130", .facts = {.build = 19045, .time_zone = std::string(130, 't')},
       .want = with([](auto& s) { s.locale.time_zone = std::string(128, 't'); })},
      {.name = "copied members",
       .facts = {.product_info = 48u, .build = 19045, .server_core = true, .product_type = ProductType::server,
                 .tpm_present = true, .tpm_version = TpmVersion::v2_0, .tpm_manufacturer_id = 0x49465800u,
                 .host_kind = HostKind::service, .remote_session = true, .protocol = SessionProtocol::rdp,
                 .region_scope = RegionScope::system_default},
       .want = with([](auto& s) {
         // These members must pass through unchanged. Their values differ from the defaults, so a
         // forgotten copy shows up as a mismatch.
         s.os.product_info = 48u;
         s.os.server_core = true;
         s.os.product_type = ProductType::server;
         s.tpm = {.present = true, .version = TpmVersion::v2_0, .manufacturer_id = {0x49465800u}};
         s.session = {.host_kind = HostKind::service, .remote_session = true, .protocol = SessionProtocol::rdp};
         s.locale.region_scope = RegionScope::system_default;
       })},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_device_signals(c.facts), c.want) << c.name;
}

TEST(DeviceSignals, ValueWithEveryNull) {
  // With no optional fact given, the nullable members stay empty; the build is raised to 10240, as
  // the text below shows.
  const WindowsDeviceSignals s = normalize_device_signals({.build = 9600});
  const JsonValue v = device_signals_to_value(s);
  // Empty members are written as null instead of being left out, and names come out in
  // alphabetical order at both levels. Comparing the whole text catches a renamed, added or
  // missing member.
  EXPECT_EQ(wire::json_value_text(v),
            R"({"locale":{"region":null,"region_scope":"user","time_zone":null},"os":{"build":10240,"edition_id":null,"product_info":null,"product_type":"workstation","server_core":false,"ubr":null},"schema_version":1,"session":{"host_kind":"interactive","protocol":"unknown","remote_session":false},"tpm":{"manufacturer_id":null,"present":false,"version":null}})");
  // Counts the top-level members plus those one level down: 5, then locale 3, os 6, session 3 and
  // tpm 3, which makes 15. schema_version is a number and adds nothing to the second sum.
  std::size_t members = v.size();
  for (const auto& [name, nested] : v.items()) members += nested.is_object() ? nested.size() : 0;
  EXPECT_EQ(members, 5u + 15u);
  const wire::ReadResult<WindowsDeviceSignals> back = device_signals_from_value(v);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

TEST(DeviceSignals, VendorIdForms) {
  // The leading zero byte matters: the ID must be written as eight digits, "00AB12CD", not
  // shortened to "AB12CD".
  WindowsDeviceSignals s = normalize_device_signals({.build = 20000, .tpm_manufacturer_id = 0x00ab12cdu});
  const JsonValue v = device_signals_to_value(s);
  EXPECT_EQ(v["tpm"]["manufacturer_id"], "00AB12CD");
  EXPECT_EQ(*device_signals_from_value(v), s);

  struct Case {
    std::string name;
    // Raw JSON including any quotes, so a case can also pass null or a number.
    std::string vendor;
    bool ok;
  };
  const Case cases[] = {
      {.name = "upper", .vendor = "\"00AB12CD\"", .ok = true},
      {.name = "null", .vendor = "null", .ok = true},
      {.name = "lower", .vendor = "\"00ab12cd\"", .ok = true},
      {.name = "not hex", .vendor = "\"00ab12cg\"", .ok = false},
      {.name = "seven digits", .vendor = "\"0AB12CD\"", .ok = false},
      {.name = "number", .vendor = "5", .ok = false},
  };
  // Presence and version stay fixed, so the vendor ID alone decides the result. Null is accepted,
  // as are eight hex digits in either case; seven digits, a "g" or a bare number are refused.
  for (const Case& c : cases) {
    const std::string text = R"({"present":true,"version":"2.0","manufacturer_id":)" + c.vendor + "}";
    EXPECT_EQ(testing::read_both<TpmSignals>(text, c.name).has_value(), c.ok) << c.name;
  }
  // Lower-case digits are accepted on reading although writing uses upper case, and both give the
  // same number.
  JsonValue lower = v;
  lower["tpm"]["manufacturer_id"] = "00ab12cd";
  const wire::ReadResult<WindowsDeviceSignals> lower_read = device_signals_from_value(lower);
  ASSERT_TRUE(lower_read.ok());
  EXPECT_EQ(lower_read->tpm.manufacturer_id.value, 0x00AB12CDu);
  // Seven digits have the right JSON type but the wrong length, so the failure has to carry the
  // vendor ID's own message.
  JsonValue bad = v;
  bad["tpm"]["manufacturer_id"] = "00ab12c";
  const wire::ReadResult<WindowsDeviceSignals> r = device_signals_from_value(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.failure().description.find("TPM vendor ID is invalid"), std::string::npos);
  // A missing member is not the same as null: null reads as no ID, while leaving the name out is a
  // failure of its own kind.
  JsonValue missing = v;
  missing["tpm"].erase("manufacturer_id");
  EXPECT_EQ(device_signals_from_value(missing).failure().kind, wire::ReadFailureKind::missing_member);
}

// The limit is inclusive, so 64 characters pass and 65 fail. "?" has to pass, because
// normalisation puts it in place of characters it replaces; an empty text, a leading space, a
// backslash and non-ASCII are refused.
TEST(DeviceSignals, CleanValue) {
  EXPECT_TRUE(is_clean_value(64, "Professional"));
  EXPECT_TRUE(is_clean_value(64, "a?b"));
  EXPECT_FALSE(is_clean_value(64, ""));
  EXPECT_FALSE(is_clean_value(64, " a"));
  EXPECT_FALSE(is_clean_value(64, "a\\b"));
  EXPECT_FALSE(is_clean_value(64, "\u00E9"));
  EXPECT_TRUE(is_clean_value(64, std::string(64, 'a')));
  EXPECT_FALSE(is_clean_value(64, std::string(65, 'a')));
}

}  // namespace
}  // namespace mivo
