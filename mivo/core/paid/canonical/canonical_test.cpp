/*
 * Checks the canonical text, the hashes built on it and the address comparison. The writer is
 * tested three ways: a table of hand-written texts, published examples, and random values compared
 * with a separate reference writer. The digest and statement are computed again with direct
 * OpenSSL calls and also compared with fixed vectors, so a change in layout or encoding shows.
 * Address rows check the parser's family first, then equality after folding.
 */
#include "mivo/core/paid/canonical/canonical.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "mivo/core/text/base64.h"
#include "testing/evidence/canonical_reference.h"

namespace mivo {
namespace {

using norvale::testing::reference_canonical_text;

// Gives the library real SHA-256, so its hashes can be compared with direct SHA256 calls. The
// other operations return fixed answers that these tests do not use.
class OpenSslSha final : public HostCrypto {
 public:
  Sha256Digest sha256(ByteView data) const override {
    Sha256Digest out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
  }
  bool p256_public_key_is_valid(P256Coordinate, P256Coordinate) const override { return false; }
  bool es256_verify(P256Point, ByteView, Es256Signature) const override { return false; }
  void fill_random(std::span<std::uint8_t>) const override {}
};

// Folds success and failure into one string for the tables. No canonical text starts with FAIL:,
// so the two cannot be mixed up.
std::string text_of(const JsonValue& v) {
  Checked<std::string> c = evidence_canonical_text(v);
  return c ? *c : "FAIL:" + std::string(c.failure().text());
}

// Puts count arrays around inner: nested_arrays(2, 7) gives [[7]]. With an empty array as inner
// the text has count + 1 levels.
JsonValue nested_arrays(int count, JsonValue inner) {
  for (int i = 0; i < count; ++i) inner = JsonValue::array({std::move(inner)});
  return inner;
}

TEST(EvidenceCanonicalText, Table) {
  const std::string too_deep = "FAIL:evidence nesting is too deep";
  const std::string unsafe = "FAIL:evidence numbers must be JavaScript-safe integers";
  struct Case {
    const char* name;
    JsonValue value;
    std::string want;
  };
  // The depth rows sit on both sides of the limit: 17 arrays around a number put it at depth 17,
  // while 17 arrays with nothing inside end at depth 16 and pass. The number rows do the same
  // around 2^53 - 1.
  const Case cases[] = {
      {"members sorted", {{"b", 1}, {"a", JsonValue::array({true, nullptr, "x"})}}, R"({"a":[true,null,"x"],"b":1})"},
      {"empty object", JsonValue::object(), "{}"},
      {"empty array", JsonValue::array(), "[]"},
      {"empty string", "", R"("")"},
      {"astral before U+FF61", {{"\uFF61", 1}, {"\U0001F600", 2}}, "{\"\U0001F600\":2,\"\uFF61\":1}"},
      {"prefix first", {{"ab", 1}, {"a", 2}}, R"({"a":2,"ab":1})"},
      {"upper before lower", {{"a", 1}, {"B", 2}}, R"({"B":2,"a":1})"},
      {"max safe", JsonValue(std::int64_t{9007199254740991}), "9007199254740991"},
      {"max safe unsigned", JsonValue(std::uint64_t{9007199254740991}), "9007199254740991"},
      {"min safe", JsonValue(std::int64_t{-9007199254740991}), "-9007199254740991"},
      {"2^53", JsonValue(std::int64_t{9007199254740992}), unsafe},
      {"-2^53", JsonValue(std::int64_t{-9007199254740992}), unsafe},
      {"largest u64", JsonValue(std::numeric_limits<std::uint64_t>::max()), unsafe},
      {"int64 min", JsonValue(std::numeric_limits<std::int64_t>::min()), unsafe},
      {"float 1.0", JsonValue(1.0), unsafe},
      {"zero", JsonValue(0), "0"},
      {"escapes", "/\x01\x7f\xc3\xa9\b\t\n\f\r\"\\\x1f", "\"/\\u0001\x7f\xc3\xa9\\b\\t\\n\\f\\r\\\"\\\\\\u001f\""},
      {"16 arrays around a number", nested_arrays(16, 7), std::string(16, '[') + "7" + std::string(16, ']')},
      {"17 arrays around a number", nested_arrays(17, 7), too_deep},
      {"17 arrays, innermost empty", nested_arrays(16, JsonValue::array()),
       std::string(17, '[') + std::string(17, ']')},
      {"17 objects around a number", [] {
         JsonValue v = 7;
         for (int i = 0; i < 17; ++i) v = JsonValue{{"k", std::move(v)}};
         return v;
       }(),
       too_deep},
      {"16 objects, innermost empty", [] {
         JsonValue v = JsonValue::object();
         for (int i = 0; i < 16; ++i) v = JsonValue{{"k", std::move(v)}};
         return v;
       }(),
       [] {
         std::string want;
         for (int i = 0; i < 16; ++i) want += "{\"k\":";
         return want + "{}" + std::string(16, '}');
       }()},
      {"failure deep inside drops the text", {{"a", 1}, {"z", JsonValue::array({1, 2.5})}}, unsafe},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.value), c.want) << c.name;
}

TEST(EvidenceCanonicalText, Rfc8785Examples) {
  // Section 3.2.3: names sorted by UTF-16 code units.
  const JsonValue sorting = JsonValue::parse(R"({
    "\u20ac": "Euro Sign", "\r": "Carriage Return", "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One", "\ud83d\ude00": "Emoji: Grinning Face", "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"})");
  // The emoji's first unit is 0xD83D, below 0xFB33, so it comes before the Hebrew letter; sorting
  // by code point or UTF-8 bytes would swap the two.
  EXPECT_EQ(text_of(sorting),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\u0080\":\"Control\","
            "\"\u00f6\":\"Latin Small Letter O With Diaeresis\",\"\u20ac\":\"Euro Sign\","
            "\"\U0001F600\":\"Emoji: Grinning Face\",\"\uFB33\":\"Hebrew Letter Dalet With Dagesh\"}");
  // Section 3.2: the "string" member of the serialisation example.
  const JsonValue string_member =
      JsonValue::parse(R"({"string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/"})");
  EXPECT_EQ(text_of(string_member), "{\"string\":\"\u20ac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

// Random values inside the subset, with astral and control characters in
// names and strings, written alike by the library and the reference.
class RandomValues {
 public:
  explicit RandomValues(std::uint32_t seed) : rng_(seed) {}

  std::string text() {
    // Each piece is a whole UTF-8 character, so every joined text is valid UTF-8. Some sort
    // differently by UTF-16 units than by bytes, which puts the member order to the test.
    static const char* const kPieces[] = {"a", "B", "z", "\x01", "\x1f", "\n", "\"", "\\", "/", "\x7f",
                                          "\xc3\xa9", "\xef\xbd\xa1", "\xf0\x9f\x98\x80", "\xe2\x82\xac",
                                          "\xef\xac\xb3", "\xc2\x80", "1", " "};
    std::string s;
    const int n = pick(0, 5);
    for (int i = 0; i < n; ++i) s += kPieces[pick(0, std::size(kPieces) - 1)];
    return s;
  }

  JsonValue value(int depth) {
    // At depth 16 only scalars are drawn, as an element of a container there would sit at depth 17
    // and be refused. So a value made from depth 0 is one the writer must accept.
    const int kind = depth >= 16 ? pick(0, 3) : pick(0, 5);
    switch (kind) {
      case 0: return nullptr;
      case 1: return pick(0, 1) == 1;
      case 2: {
        const std::int64_t lim = 9007199254740991;
        std::uniform_int_distribution<std::int64_t> d(-lim, lim);
        // About half the integers spread over the whole safe range, bounds included; the rest lie
        // from -3 to 3, so zero and small negatives come up often.
        return pick(0, 1) ? JsonValue(d(rng_)) : JsonValue(pick(-3, 3));
      }
      case 3: return text();
      case 4: {
        JsonValue a = JsonValue::array();
        for (int i = pick(0, 3); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        JsonValue o = JsonValue::object();
        // pick runs once, so up to 4 members are written; a name drawn twice replaces the earlier
        // value and leaves a smaller object.
        for (int i = pick(0, 4); i > 0; --i) o[text()] = value(depth + 1);
        return o;
      }
    }
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937 rng_;
};

TEST(EvidenceCanonicalText, MatchesIndependentReference) {
  // The fixed seed repeats the same values on each run with the same standard library;
  // std::uniform_int_distribution may draw differently in another one.
  RandomValues gen(20261217);
  for (int i = 0; i < 2000; ++i) {
    const JsonValue v = gen.value(0);
    const std::optional<std::string> want = reference_canonical_text(v);
    ASSERT_TRUE(want.has_value()) << v.dump();
    Checked<std::string> got = evidence_canonical_text(v);
    ASSERT_TRUE(got.ok()) << v.dump();
    ASSERT_EQ(*got, *want) << v.dump();
  }
  // Outside the subset: the reference refuses, and so does the library.
  for (const JsonValue& v : {JsonValue(0.5), JsonValue(std::uint64_t{1} << 63), nested_arrays(17, nullptr),
                             JsonValue{{"x", JsonValue::array({1.0})}}}) {
    // The four values cover a fraction, 2^63 beyond the safe range, null at depth 17, and a float
    // hidden inside an object's array.
    EXPECT_FALSE(reference_canonical_text(v).has_value()) << v.dump();
    EXPECT_FALSE(evidence_canonical_text(v).ok()) << v.dump();
  }
}

TEST(EvidenceDigest, GoldenVectorsAndShape) {
  const OpenSslSha crypto;
  // The labels can be replaced at build time, but offsets below such as 21 and 64 rest on the
  // statement label's length.
  ASSERT_EQ(kEvidenceDigestLabel.size(), 24u);
  ASSERT_EQ(kTpmStatementLabel.size(), 21u);
  const std::string text = R"({"a":[true,null,"x"],"b":1})";

  // The digest against OpenSSL's SHA-256 over label and text, computed here.
  std::string buffer = std::string(kEvidenceDigestLabel) + text;
  Sha256Digest direct{};
  SHA256(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), direct.data());
  const std::string digest = evidence_digest(crypto, text);
  EXPECT_EQ(digest, base64url_encode(direct));
  ASSERT_EQ(digest.size(), 43u);
  EXPECT_TRUE(std::all_of(digest.begin(), digest.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  }));

  const std::string nonce(43, 'N');
  const std::string statement = evidence_tpm_statement_text(nonce, digest);
  ASSERT_EQ(statement.size(), 108u);
  EXPECT_EQ(std::count(statement.begin(), statement.end(), '\n'), 2);
  EXPECT_EQ(statement.substr(0, 21), kTpmStatementLabel);
  EXPECT_EQ(statement.substr(21, 43), nonce);
  // 21 bytes of label and 43 of nonce put the line feed at offset 64 and the digest at 65 to 107.
  EXPECT_EQ(statement[64], '\n');
  EXPECT_EQ(statement.substr(65), digest);
  Sha256Digest statement_direct{};
  SHA256(reinterpret_cast<const unsigned char*>(statement.data()), statement.size(), statement_direct.data());
  EXPECT_EQ(evidence_tpm_statement(crypto, nonce, digest), statement_direct);

  // Fixed vectors for the default labels, which the back end shares.
  if (kEvidenceDigestLabel == "mivo-evidence-digest-v1\n" && kTpmStatementLabel == "mivo-tpm-statement-1\n") {
    // These hold for the default labels, this text and a nonce of 43 N only; a build with other
    // labels skips them.
    EXPECT_EQ(digest, "ChiaAkC9K_7erPu_q8-gY3i9qd9KSDjmw-P4Z-64GS4");
    EXPECT_EQ(base64url_encode(evidence_tpm_statement(crypto, nonce, digest)), "tE26srY7t7ir-wnkhTTZBSzfUHEQB9vyuOGSUKbVeI4");
  }
  // The empty text still gives a full digest.
  EXPECT_EQ(evidence_digest(crypto, "").size(), 43u);
}

TEST(IpParseCanonical, Table) {
  using F = IpAddress::Family;
  struct Case {
    std::string text;
    F family;
  };
  const Case cases[] = {
      {"192.0.2.1", F::v4},      {"2001:db8::1", F::v6},    {"2001:0db8:0:0:0:0:0:1", F::v6},
      {"::ffff:10.0.0.1", F::v4}, {"::10.0.0.1", F::v6},     {"::", F::v6},
      {"", F::invalid},          {"01.2.3.4", F::invalid},  {"1", F::invalid},
      {"0x7f.0.0.1", F::invalid}, {"1.2.3.4:80", F::invalid}, {"[::1]", F::invalid},
      {"fe80::1%eth0", F::invalid}, {"localhost", F::invalid}, {" 1.2.3.4", F::invalid},
      {std::string("1.2.3.4\0", 8), F::invalid}, {std::string(46, '1'), F::invalid},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", F::v4},  // 45 bytes
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255 ", F::invalid},  // 46 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(ip_parse_canonical(c.text).family, c.family) << c.text;

  EXPECT_TRUE(ip_text_equal("::ffff:10.0.0.1", "10.0.0.1"));
  EXPECT_FALSE(ip_text_equal("::10.0.0.1", "10.0.0.1"));
  EXPECT_TRUE(ip_text_equal("2001:db8::1", "2001:0db8:0:0:0:0:0:1"));
  EXPECT_TRUE(ip_text_equal("::ffff:192.0.2.1", "192.0.2.1"));
  // The same text twice, yet not equal, since neither side is a valid address.
  EXPECT_FALSE(ip_text_equal("", ""));
  EXPECT_FALSE(ip_text_equal(std::string(46, '1'), std::string(46, '1')));
  EXPECT_FALSE(ip_text_equal("10.0.0.1", "10.0.0.2"));
  // Folding happens in the parser, so the parsed values themselves are equal, not just the outcome
  // of ip_text_equal.
  const IpAddress mapped = ip_parse_canonical("::ffff:10.0.0.1");
  EXPECT_EQ(mapped, ip_parse_canonical("10.0.0.1"));
}

}  // namespace
}  // namespace mivo
