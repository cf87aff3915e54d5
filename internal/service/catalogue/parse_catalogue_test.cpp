// ParseCatalogue over whole documents: which lines count, which columns must be
// there, which rows are left out, how figures read and how the list is sorted;
// and the pieces it relies on (Base64, saturating figures, UTF-8 repair, JSON).
#include "internal/service/catalogue/parse_catalogue.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "internal/service/catalogue/base64.h"
#include "internal/service/catalogue/catalogue_doc.h"
#include "internal/service/catalogue/decimal.h"
#include "internal/service/catalogue/valid_utf8.h"

namespace norvale::catalogue {
namespace {

using testdoc::Base64;
using testdoc::Document;
using testdoc::Line;
using testdoc::Row;

// Each test builds a document, from the `testdoc` helpers or as literal text, parses it and
// compares the outcome; the tests share no state. `Ids` reduces a list to its ids in list order,
// so one comparison checks both which rows survived and how they were sorted. Tests that care
// about the other columns compare whole `Server` records or single fields instead. The tables for
// figures, UTF-8 repair and Base64 call those helpers directly, where an edge case can be stated
// without a document around it.
std::vector<std::string> Ids(const std::vector<Server>& servers) {
  std::vector<std::string> ids;
  for (const Server& s : servers) ids.push_back(s.id);
  return ids;
}

TEST(ParseCatalogueTest, Documents) {
  // A field not named here keeps the default of `Row`. The default score is 100, so `b` with 50
  // would sort after `a` if both counted.
  const std::string a = Line({.host = "a"});
  const std::string b = Line({.host = "b", .score = "50"});
  const std::string header(testdoc::kHeader);
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want_ids;
    std::string want_err;
  };
  const Case cases[] = {
      {.name = "banner, header, rows, closing line", .input = Document(std::vector<Row>{{.host = "a"}, {.host = "b"}}),
       .want_ids = {"a", "b"}},
      {.name = "line feeds only", .input = Document(std::vector<Row>{{.host = "a"}}, "\n"), .want_ids = {"a"}},
      {.name = "no line end after the last row", .input = header + "\n" + a, .want_ids = {"a"}},
      {.name = "lines before the header are dropped", .input = "x,y\nHostName,IP\n" + header + "\n" + a,
       .want_ids = {"a"}},
      {.name = "banner and comment lines after the header are dropped",
       .input = header + "\n*note\n#" + b + "\n\n" + a + "\n*", .want_ids = {"a"}},
      {.name = "no header", .input = a + "\n" + b, .want_err = "catalogue contains no servers"},
      {.name = "header without rows", .input = "*vpn_servers\r\n" + header + "\r\n*\r\n",
       .want_err = "catalogue contains no servers"},
      {.name = "empty", .input = "", .want_err = "catalogue contains no servers"},
      {.name = "a row with a field fewer fails the whole parse", .input = header + "\n" + a + "\n" + a.substr(0, a.rfind(',')),
       .want_err = "record on line 3: wrong number of fields"},
      {.name = "Ping missing", .input = "#HostName,IP,Score,Speed,CountryLong,CountryShort,OpenVPN_ConfigData_Base64\nh,192.0.2.1,1,1,J,JP,",
       .want_err = "catalogue missing Ping"},
      {.name = "first missing column in order", .input = "#HostName,Speed,CountryLong\nh,1,J",
       .want_err = "catalogue missing IP"},
      {.name = "profile column missing",
       .input = "#HostName,IP,Score,Ping,Speed,CountryLong,CountryShort\nh,192.0.2.1,1,1,1,J,JP",
       .want_err = "catalogue missing OpenVPN_ConfigData_Base64"},
      {.name = "reader error before a missing column", .input = "#HostName,Speed\nh,1\nh",
       .want_err = "record on line 3: wrong number of fields"},
      {.name = "no usable row", .input = header + "\n" + Line({.ip = "none"}) + "\n" + Line({.profile_b64 = "!!"}),
       .want_err = "catalogue has no usable profiles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCatalogue(c.input);
    // An empty `want_err` means the parse must succeed. The failing branch ends with `continue`
    // because a failed result holds no list to compare.
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(Ids(*got), c.want_ids);
  }
}

// Whole records are compared, so a carriage return left on a field would show as a difference
// between the two lists.
TEST(ParseCatalogueTest, LineEndsGiveTheSameList) {
  const std::vector<Row> rows = {{.host = "a", .ip = "2001:db8::1"}, {.host = "b", .score = "7"}};
  auto crlf = ParseCatalogue(Document(rows, "\r\n"));
  auto lf = ParseCatalogue(Document(rows, "\n"));
  ASSERT_TRUE(crlf.ok() && lf.ok());
  EXPECT_EQ(*crlf, *lf);
}

TEST(ParseCatalogueTest, RecordFields) {
  // The profile mixes both kinds of line end. Inside Base64 they cannot split the row, and
  // decoding must give them back byte for byte.
  const std::string profile = "client\r\nremote 192.0.2.9 443\n";
  // The signs are part of the test: "+12" must read as 12 and "-3" as -3.
  auto got = ParseCatalogue(Document(std::vector<Row>{{.host = "vpn1.example", .ip = "2001:db8::7", .score = "+12",
                                                       .ping = "8", .speed = "-3", .country_long = "Korea Republic of",
                                                       .country_short = "KR", .sessions = "21",
                                                       .profile_b64 = Base64(profile)}}));
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  // Comparing the whole record also checks that `id` and `host` both come from the host column and
  // that the address keeps its spelling.
  EXPECT_EQ(got->front(), (Server{.id = "vpn1.example", .host = "vpn1.example", .ip = "2001:db8::7",
                                  .country_code = "KR", .country_name = "Korea Republic of", .score = 12, .speed = -3,
                                  .ping = 8, .num_vpn_sessions = 21, .profile = profile}));
}

// Of the twelve rows, five fall to their address and three to their profile. The address must be a
// plain IPv4 or IPv6 literal: a name, a trailing space, a zone suffix or a leading zero in an
// octet rules the row out. An empty profile is valid Base64 for no bytes, so that row stays.
TEST(ParseCatalogueTest, RowsLeftOut) {
  std::vector<Row> rows = {
      {.host = "ipv4"},
      {.host = "ipv6", .ip = "::ffff:192.0.2.1"},
      {.host = "name", .ip = "relay.example"},
      {.host = "space", .ip = "192.0.2.1 "},
      {.host = "zone", .ip = "fe80::1%eth0"},
      {.host = "leading zero", .ip = "192.0.2.01"},
      {.host = "no ip", .ip = ""},
      {.host = "bad base64", .profile_b64 = "not base64"},
      {.host = "unpadded", .profile_b64 = "YWI"},
      {.host = "at the limit", .profile_b64 = Base64(std::string(kMaxProfileBytes, 'p'))},
      {.host = "over the limit", .profile_b64 = Base64(std::string(kMaxProfileBytes + 1, 'p'))},
      {.host = "empty profile", .profile_b64 = ""},
  };
  auto got = ParseCatalogue(Document(rows));
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The rows have equal default figures, so the survivors keep their catalogue order.
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"ipv4", "ipv6", "at the limit", "empty profile"}));
  // Index 2 is "at the limit": exactly 65536 decoded bytes are accepted, and one more is not.
  EXPECT_EQ((*got)[2].profile.size(), kMaxProfileBytes);
}

TEST(ParseCatalogueTest, Figures) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view input;
    std::int64_t want;
  };
  // Text that is not wholly an optional sign and decimal digits reads as 0, while a well-formed
  // number out of range is clamped. So twenty nines give `kMax`, but the same digits followed by
  // "x" give 0: the clamp must not be settled before the last character has been checked. The
  // smallest value, -9223372036854775808, is in range, and one below it clamps to the same result.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"abc", 0},
      {"12abc", 0},
      {" 5", 0},
      {"5 ", 0},
      {"1_000", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999", kMax},
      {"+99999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999", kMin},
      {"99999999999999999999x", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SaturatingInt64(c.input), c.want) << "input " << c.input;

  // And as the parser reads the columns, NumVpnSessions missing included.
  auto got = ParseCatalogue(
      "#HostName,IP,Score,Ping,Speed,CountryLong,CountryShort,OpenVPN_ConfigData_Base64\n"
      "h,192.0.2.1,twenty,99999999999999999999,-99999999999999999999,J,JP,");
  // The row ends in a comma, so its profile is empty but usable, and a figure that cannot be read
  // does not cost the row its place.
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->front().score, 0);
  EXPECT_EQ(got->front().ping, kMax);
  EXPECT_EQ(got->front().speed, kMin);
  // The header has no NumVpnSessions column. It is optional, and its absence reads as 0 rather
  // than failing the parse.
  EXPECT_EQ(got->front().num_vpn_sessions, 0);
}

TEST(ParseCatalogueTest, StableSort) {
  // `low-ping` stands between two rows that tie in all three figures, so it has to move ahead of
  // the first without disturbing the order of the pair.
  const std::vector<Row> rows = {
      {.host = "s5", .score = "5", .speed = "1"},
      {.host = "s9-slow", .score = "9", .speed = "2"},
      {.host = "s9-fast", .score = "9", .speed = "3"},
      {.host = "tie-first", .score = "1", .ping = "4", .speed = "1"},
      {.host = "low-ping", .score = "1", .ping = "3", .speed = "1"},
      {.host = "tie-second", .score = "1", .ping = "4", .speed = "1"},
      {.host = "negative", .score = "-1"},
  };
  auto got = ParseCatalogue(Document(rows));
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Score decides first: 9, 5, 1, then -1, although the row with -1 has the default speed of 1000,
  // the highest here. Speed 3 then goes before speed 2, and ping 3 before ping 4. The two ties
  // stay as they came, which a sort that is not stable would not guarantee.
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"s9-fast", "s9-slow", "s5", "low-ping", "tie-first", "tie-second",
                                                 "negative"}));
}

// Columns are found by header name, and Score is named twice. The row holds 1 under the first and
// 77 under the second, and 77 wins.
TEST(ParseCatalogueTest, RepeatedColumnTakesTheLaterOne) {
  auto got = ParseCatalogue(
      "#HostName,IP,Score,Ping,Speed,CountryLong,CountryShort,OpenVPN_ConfigData_Base64,Score\n"
      "h,192.0.2.1,1,2,3,Japan,JP,,77");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->front().score, 77);
}

TEST(ParseCatalogueTest, InvalidUtf8IsReplacedAndTheProfileNeverWritten) {
  // The bytes ff and fe can never occur in UTF-8, c3 b4 is a valid two-byte character that must
  // survive, and e2 82 is a three-byte character without its last byte.
  auto got = ParseCatalogue(Document(std::vector<Row>{
      {.host = "r\xff\xfe", .country_long = "C\xc3\xb4te d'Ivoire \xe2\x82", .country_short = "C\xc0"}}));
  ASSERT_TRUE(got.ok()) << got.error().text();
  const Server& s = got->front();
  EXPECT_EQ(s.id, "r\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(s.host, s.id);
  EXPECT_EQ(s.country_name, "C\xc3\xb4te d'Ivoire \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(s.country_code, "C\xEF\xBF\xBD");
  // The exact text fixes the key names and their order as well as the repaired strings. The record
  // also carries a profile, yet no key for it may appear.
  EXPECT_EQ(json::Write(s),
            "{\"id\":\"r\xEF\xBF\xBD\xEF\xBF\xBD\",\"host\":\"r\xEF\xBF\xBD\xEF\xBF\xBD\",\"ip\":\"192.0.2.1\","
            "\"countryCode\":\"C\xEF\xBF\xBD\",\"countryName\":\"C\xc3\xb4te d'Ivoire \xEF\xBF\xBD\xEF\xBF\xBD\","
            "\"score\":100,\"speed\":1000,\"ping\":10,\"numVpnSessions\":3}");
}

TEST(ParseCatalogueTest, Utf8Repair) {
  struct Case {
    std::string_view input, want;
  };
  // Each byte of a bad sequence gets its own replacement character, not one for the whole
  // sequence. The four bytes f4 90 80 80 become four replacements, which is twelve bytes, so
  // repair can make a text longer.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},                 // valid 3-byte
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                                 // valid 4-byte
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
      {"a\xe2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},                               // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUtf8(c.input), c.want);
}

TEST(ParseCatalogueTest, Base64) {
  struct Case {
    std::string_view input;
    // The limit counts decoded bytes, not characters: "YWJj" has four characters but passes a
    // limit of 3.
    std::size_t max;
    // `nullopt` means refused. It differs from an empty string, which is the right answer for
    // empty input.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", 10, ""},
      {"YQ==", 10, "a"},
      {"YWI=", 10, "ab"},
      {"YWJj", 10, "abc"},
      {"YWJjZA==", 10, "abcd"},
      {"+/+/", 10, "\xfb\xff\xbf"},
      {"YWJj", 3, "abc"},
      {"YWJjZA==", 3, std::nullopt},  // 4 bytes over a limit of 3
      {"YQ", 10, std::nullopt},       // padding missing
      {"YQ=", 10, std::nullopt},
      {"Y===", 10, std::nullopt},
      {"====", 10, std::nullopt},
      {"YW=j", 10, std::nullopt},     // padding inside
      {"YQ==YWJj", 10, std::nullopt},
      {" YWJj", 10, std::nullopt},
      {"YWJj\n", 10, std::nullopt},
      {"YW Jj", 10, std::nullopt},
      {"YW-j", 10, std::nullopt},     // URL alphabet
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeBase64(c.input, c.max), c.want) << "input " << c.input;

  // Every length through every path of the decoder, and a bad digit anywhere.
  std::string bytes;
  // When a pass begins, `bytes` holds exactly `n` bytes. Lengths 0 to 70 give every remainder
  // modulo 3, so each form of padding occurs, and the longest text has 96 characters.
  for (std::size_t n = 0; n <= 70; ++n) {
    const std::string encoded = Base64(bytes);
    EXPECT_EQ(DecodeBase64(encoded, kMaxProfileBytes), bytes) << "length " << n;
    // Digits come in groups of four, so a step of 5 moves the bad one through the group: positions
    // 0, 5, 10 and 15 are places 0, 1, 2 and 3. The loop stops at the padding.
    for (std::size_t at = 0; at < encoded.size() && encoded[at] != '='; at += 5) {
      std::string broken = encoded;
      // A full stop is not in the Base64 alphabet, so one of them must make the whole text fail.
      broken[at] = '.';
      EXPECT_EQ(DecodeBase64(broken, kMaxProfileBytes), std::nullopt) << "length " << n << " at " << at;
    }
    // The byte is added after the checks, ready for the next length. The cast keeps the low eight
    // bits, so the values vary: 13, 110, 207, then 48.
    bytes += static_cast<char>(n * 97 + 13);
  }
}

}  // namespace
}  // namespace norvale::catalogue
