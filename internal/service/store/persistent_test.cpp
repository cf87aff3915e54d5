/*
 * Pins the JSON form of the saved state, the way it is read back, and the boot rule. States are
 * mostly compared through their text: a decoded value is encoded again and matched with an
 * expected document, so a member lost in either direction shows up. Inputs that must fail are
 * checked for an error, and separately for error text that keeps the document's content out.
 */
#include "internal/service/store/persistent.h"

#include <gtest/gtest.h>

#include "base/json_value.h"

namespace norvale::store {
namespace {

// Empty strings and the empty configuration are left out, while false switches are written. `mode`
// appears because its default is not empty.
constexpr std::string_view kDefaultDocument =
    R"({"autoConnect":true,"killSwitch":false,"appBypass":true,"setupComplete":false,"desiredConnected":false,"intent":{"mode":"fastest"}})";

TEST(PersistentTest, DefaultsWriteTheGoldenDocument) {
  EXPECT_EQ(EncodePersistent(Persistent{}), kDefaultDocument);
  // An empty object sets no member, so decoding it must give the same state as Persistent{}.
  auto p = DecodePersistent("{}");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(EncodePersistent(*p), kDefaultDocument);
}

TEST(PersistentTest, FullStateRoundTripsInMemberOrder) {
  Persistent p;
  p.settings = {.auto_connect = false, .kill_switch = true, .app_bypass = false};
  p.setup_complete = true;
  p.desired_connected = true;
  p.intent = {.mode = "country", .country_code = "DE", .server_id = "vpn-7", .protocol = "openvpn"};
  p.boot_id = "boot-counter:12";
  p.version = "1.0.9.0";
  p.service_boot = "boot-counter:12";
  // The keys are given unsorted and come out as a, du, sd, sto, wi. Sorting reaches nested objects
  // too: kab, ka, as inside wi is written as as, ka, kab. The list [1,"x"] keeps its order.
  p.config = {
      {"wi", json::Value::parse(R"({"kab":false,"ka":true,"as":[1,"x"]})")},
      {"a", json::Value(true)},
      {"sto", json::Value(30)},
      {"du", json::Value("https://example.invalid/x")},
      {"sd", json::Value(2.5)},
  };
  const std::string want =
      R"({"autoConnect":false,"killSwitch":true,"appBypass":false,"setupComplete":true,"desiredConnected":true,)"
      R"("intent":{"mode":"country","countryCode":"DE","serverId":"vpn-7","protocol":"openvpn"},)"
      R"("bootId":"boot-counter:12","version":"1.0.9.0","serviceBoot":"boot-counter:12",)"
      R"("config":{"a":true,"du":"https://example.invalid/x","sd":2.5,"sto":30,"wi":{"as":[1,"x"],"ka":true,"kab":false}}})";
  const std::string doc = EncodePersistent(p);
  EXPECT_EQ(doc, want);
  auto back = DecodePersistent(doc);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(EncodePersistent(*back), want);
  // at() throws on a missing key, so a lost member fails the test, where operator[] would quietly
  // add one.
  EXPECT_TRUE(back->config.at("a").is_boolean());
  EXPECT_TRUE(back->config.at("sto").is_number());
}

// Decoding lays the document over a default state, so an absent or null member keeps its default.
// The last case is well-formed and correctly typed, so only its size can fail it: 2097152 letters
// plus 19 bytes of JSON around them exceed kStateLimit by 19.
TEST(PersistentTest, LenientReadingKeepsDefaultsAndRefusesWrongTypes) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;  // the document the decoded state writes; empty when decoding fails
  } cases[] = {
      {.name = "unknown members are ignored",
       .doc = R"({"setupComplete":true,"futureThing":{"x":[1,2]},"intent":{"mode":"country","extra":1}})",
       .want = R"({"autoConnect":true,"killSwitch":false,"appBypass":true,"setupComplete":true,)"
               R"("desiredConnected":false,"intent":{"mode":"country"}})"},
      {.name = "null members keep defaults", .doc = R"({"autoConnect":null,"intent":null})",
       .want = std::string(kDefaultDocument)},
      {.name = "top-level null", .doc = "null", .want = std::string(kDefaultDocument)},
      {.name = "partial intent keeps the default mode", .doc = R"({"intent":{"countryCode":"FR"}})",
       .want = R"({"autoConnect":true,"killSwitch":false,"appBypass":true,"setupComplete":false,)"
               R"("desiredConnected":false,"intent":{"mode":"fastest","countryCode":"FR"}})"},
      {.name = "setupComplete as text", .doc = R"({"setupComplete":"yes"})"},
      {.name = "intent as text", .doc = R"({"intent":"fastest"})"},
      {.name = "mode as number", .doc = R"({"intent":{"mode":1}})"},
      {.name = "config as list", .doc = R"({"config":["a"]})"},
      {.name = "bootId as number", .doc = R"({"bootId":7})"},
      {.name = "a list at the top", .doc = "[]"},
      {.name = "trailing garbage", .doc = R"({"setupComplete":true}x)"},
      {.name = "two documents", .doc = R"({} {})"},
      {.name = "empty file", .doc = ""},
      {.name = "truncated", .doc = R"({"setupComplete":tr)"},
      {.name = "over the bound", .doc = R"({"config":{"x":")" + std::string(kStateLimit, 'a') + R"("}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodePersistent(c.doc);
    // Even the default state encodes to some text, so an empty `want` cannot be a real result and
    // can mark the cases that must fail.
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_FALSE(got.error().text().empty());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(EncodePersistent(*got), c.want);
    }
  }
}

TEST(PersistentTest, DecodeErrorsNeverQuoteTheDocument) {
  const std::string secret = "tok-8c1f0e5d9a";
  // The secret stands where a parser might quote it: as a bare word at a syntax error, as text
  // where a boolean belongs, inside a list where text belongs, and as a key and again after the
  // end of the document.
  for (const std::string& doc : {
           R"({"bootId":")" + secret + R"(",)" + secret + "}",
           R"({"setupComplete":")" + secret + R"("})",
           R"({"intent":{"mode":")" + secret + R"(","serverId":[")" + secret + R"("]}})",
           R"({"config":{")" + secret + R"(":1}} )" + secret,
       }) {
    auto got = DecodePersistent(doc);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text().find(secret), std::string::npos) << got.error().text();
  }
}

// The connection is wanted at the start of each case, so desired_after shows whether it was
// dropped. An empty saved boot differs from the current id and counts as a new boot.
TEST(PersistentTest, ReconcileBootKeepsAWantedConnectionOnlyWithAutoConnect) {
  struct Case {
    std::string name;
    bool auto_connect;
    std::string saved_boot;
    bool changed;
    bool desired_after;
  } cases[] = {
      {.name = "same boot", .auto_connect = false, .saved_boot = "boot-counter:5", .changed = false,
       .desired_after = true},
      {.name = "new boot, auto-connect off", .auto_connect = false, .saved_boot = "boot-counter:4", .changed = true,
       .desired_after = false},
      {.name = "new boot, auto-connect on", .auto_connect = true, .saved_boot = "boot-counter:4", .changed = true,
       .desired_after = true},
      {.name = "first reconcile", .auto_connect = false, .saved_boot = "", .changed = true, .desired_after = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Persistent p;
    p.settings.auto_connect = c.auto_connect;
    p.desired_connected = true;
    p.boot_id = c.saved_boot;
    // The result is true even when only the boot id changed. Without saving it, the next load
    // would take the same boot for a new one.
    EXPECT_EQ(p.ReconcileBoot("boot-counter:5"), c.changed);
    EXPECT_EQ(p.desired_connected, c.desired_after);
    // Holds for the same boot too, where ReconcileBoot returns without touching the state.
    EXPECT_EQ(p.boot_id, "boot-counter:5");
  }
}

}  // namespace
}  // namespace norvale::store
