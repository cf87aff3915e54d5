/*
 * Checks the configuration fetch in layers: escaping and the URL, the decoder that finds the
 * version, bounded decompression, and then whole fetches against a local HTTPS server. The decoder
 * tests assemble messages by hand from tags and varints, which lets them include malformed ones.
 * The fetch tests first set the server's answer, then run a fetch and compare either the version
 * or the exact error text.
 */
#include "measurement-sdk/sdk/internal/config/config.h"

#include <gtest/gtest.h>

#include "testing/https/loopback_network.h"
#include "testing/https/replies.h"
#include "testing/measurement/measurement_server.h"

namespace norvale::msdk::config {
namespace {

constexpr const char* kAppID = "1:2:ios:3";

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 gives ac
// 02. The test after the body makes zero one byte and not none. A negative number cast to unsigned
// takes ten bytes.
std::string Varint(std::uint64_t v) {
  std::string out;
  do {
    auto b = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}
// The field number sits above three bits of wire type: field 1 as a varint is 08, and field 2 as
// length-delimited is 12.
std::string Tag(std::uint64_t field, int type) { return Varint(field << 3 | static_cast<std::uint64_t>(type)); }

TEST(ConfigURLTest, EscapesTheAppIdentifierAndPlatform) {
  EXPECT_EQ(URL("https://b.test", "1:2:ios:3", "windows"),
            "https://b.test/config/app/1%3A2%3Aios%3A3?platform=windows&runtime_version=0&gmp_version=121800");
  // A space becomes a plus sign, so a real plus has to be escaped as %2B; the four marks ~ - . _
  // stay as they are.
  EXPECT_EQ(QueryEscape("a b~-._/+"), "a+b~-._%2F%2B");
}

TEST(ConfigVersionTest, Table) {
  // Nine varint bytes carry 63 bits, so the tenth may add just one: a tenth byte of 1 after nine
  // ff bytes gives -1, while 2 is refused. The tag above 32 bits would read as field 1 if its high
  // bits were dropped, so it must fail instead. Field 1 inside a group does not count, nor does
  // field 1 with another wire type.
  struct Case {
    const char* label;
    std::string body;
    std::optional<std::int64_t> want;
    std::string err;
  } cases[] = {
      {"field 1", Tag(1, 0) + Varint(42), 42, ""},
      {"negative", Tag(1, 0) + Varint(static_cast<std::uint64_t>(-7)), -7, ""},
      {"after others", Tag(2, 2) + Varint(3) + "abc" + Tag(3, 1) + std::string(8, 'x') + Tag(4, 5) +
                           std::string(4, 'y') + Tag(1, 0) + Varint(5),
       5, ""},
      {"first of two", Tag(1, 0) + Varint(1) + Tag(1, 0) + Varint(2), 1, ""},
      {"group skipped", Tag(5, 3) + Tag(1, 0) + Varint(9) + Tag(6, 3) + Tag(6, 4) + Tag(5, 4) + Tag(1, 0) + Varint(3),
       3, ""},
      {"length-delimited field 1", Tag(1, 2) + Varint(1) + "x", std::nullopt, "config response has no field 1"},
      {"empty", "", std::nullopt, "config response has no field 1"},
      {"truncated varint", Tag(1, 0) + "\x80", std::nullopt, "proto: truncated message"},
      {"truncated length", Tag(2, 2) + Varint(10) + "abc", std::nullopt, "proto: truncated message"},
      {"open group", Tag(5, 3), std::nullopt, "proto: truncated message"},
      {"11-byte varint", Tag(1, 0) + std::string(10, '\x80') + "\x01", std::nullopt, "proto: over-long varint"},
      {"10th byte 2", Tag(1, 0) + std::string(9, '\x80') + "\x02", std::nullopt, "proto: over-long varint"},
      {"10th byte 1", Tag(1, 0) + std::string(9, '\xff') + "\x01", -1, ""},
      {"field 0", Tag(0, 0) + Varint(1), std::nullopt, "proto: field number 0"},
      {"tag above 32 bits", Varint(std::uint64_t(1) << 32 | 8) + Varint(1), std::nullopt, "proto: over-long varint"},
      {"wire type 6", Tag(2, 6), std::nullopt, "proto: bad wire type"},
      {"end group at top", Tag(2, 4), std::nullopt, "proto: unmatched end-group"},
      {"mismatched end", Tag(2, 3) + Tag(3, 4), std::nullopt, "proto: unmatched end-group"},
  };
  for (const auto& c : cases) {
    auto got = Version(c.body);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.label;
    } else {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error().text(), c.err) << c.label;
    }
  }
}

TEST(ConfigVersionTest, GroupsUpToOneHundredDeep) {
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += Tag(2, 3);
      close += Tag(2, 4);
    }
    // The groups open and close around nothing, followed by field 1 at the top level, so the
    // answer is 8 only if the decoder tracked its way back out.
    return open + close + Tag(1, 0) + Varint(8);
  };
  EXPECT_EQ(Version(nested(100)).value_or(0), 8);
  auto deep = Version(nested(101));
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(Is(deep.error(), ErrGroupsTooDeep));
}

TEST(ConfigGunzipTest, BoundedAndWhole) {
  // Eight times the limit once decompressed, though tiny when compressed.
  std::string zeros(8u << 20, '\0');
  std::string bomb = testing::GzipForTest(zeros);
  std::size_t seen = 0;
  Error err = GunzipTo(bomb, kMaxAnswerBytes, [&seen](std::string_view chunk) {
    seen += chunk.size();
    return Error();
  });
  EXPECT_EQ(err.text(), "config fetch: decompressed answer exceeds size limit");
  // The sink may already have received output when the failure comes, but never more than the
  // limit.
  EXPECT_LE(seen, static_cast<std::size_t>(kMaxAnswerBytes));

  std::string whole = testing::GzipForTest("hello");
  // The limit is inclusive: five bytes of output pass a limit of five.
  EXPECT_EQ(Gunzip(whole, 5).value_or(""), "hello");
  EXPECT_EQ(Gunzip(whole + testing::GzipForTest(" world"), 100).value_or(""), "hello world");
  // A gzip member ends with four checksum bytes and four length bytes. Losing three of them leaves
  // the text complete but the stream without its end, which has to fail.
  auto cut = Gunzip(whole.substr(0, whole.size() - 3), 100);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "unexpected EOF");
  auto bad_sum = whole;
  // The checksum fills the eighth to the fifth byte from the end, so this flips one of its bits
  // and leaves the data and length intact.
  bad_sum[bad_sum.size() - 6] ^= 1;
  EXPECT_EQ(Gunzip(bad_sum, 100).error().text(), "gzip: invalid checksum");
  EXPECT_EQ(Gunzip("not gzip", 100).error().text(), "gzip: invalid header");
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override { server->ServeConfig(kAppID); }

  Result<std::int64_t> Run() {
    // The client is given the test server's own certificate authority; without it the TLS
    // handshake would be refused.
    network::Client client = network::Client::ForTesting(
        net.Source(), network::ClientOptions{.timeout = std::chrono::seconds(60)}, server->ca_pem());
    return Fetch(Context::Background(), &client, server->Origin(), kAppID, "windows");
  }
  std::string Path() const { return "/config/app/1%3A2%3Aios%3A3"; }

  std::unique_ptr<testing::MeasurementServer> server = testing::MeasurementServer::Start();
  testing::LoopbackNetwork net;
};

TEST_F(FetchTest, AnswersTheVersionGzipOrPlain) {
  for (bool gzip : {true, false}) {
    server->SetConfig({.gzip = gzip, .version = 42});
    auto got = Run();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, 42);
  }
  auto requests = server->server().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, Path() + "?platform=windows&runtime_version=0&gmp_version=121800");
  EXPECT_EQ(requests[0].headers.Get("Accept"), "*/*");
  EXPECT_EQ(requests[0].headers.Get("Accept-Encoding"), "gzip");
  EXPECT_FALSE(requests[0].headers.Has("User-Agent"));
}

// The 304 and 500 answers also carry a version, which must not be used. The encoding name has to
// be exactly gzip: under x-gzip the body is decoded as it stands and gives 6. An empty expected
// text marks that success.
TEST_F(FetchTest, FailureTexts) {
  struct Case {
    const char* label;
    testing::ConfigAnswer answer;
    std::string want;
  } cases[] = {
      {"no field 1", {.raw_body = Tag(1, 2) + Varint(2) + "ab"}, "config response has no field 1"},
      {"304", {.status = 304, .version = 42}, "config fetch answered 304"},
      {"500", {.status = 500, .version = 42}, "config fetch answered 500"},
      {"gzip only in name", {.raw_body = "plain", .headers = {{"Content-Encoding", "gzip"}}}, "gzip: invalid header"},
      {"other encoding left alone",
       {.raw_body = Tag(1, 0) + Varint(6), .headers = {{"Content-Encoding", "x-gzip"}}}, ""},
  };
  for (const auto& c : cases) {
    server->SetConfig(c.answer);
    auto got = Run();
    if (c.want.empty()) {
      EXPECT_EQ(got.value_or(0), 6) << c.label;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_EQ(got.error().text(), c.want) << c.label;
  }
}

TEST_F(FetchTest, RedirectIsNotFollowed) {
  server->server().Handle(Path(), testing::ReplyRedirect(302, "/elsewhere"));
  // The target holds a valid version, so a client that followed the redirect would succeed with 5
  // and the test would notice.
  server->server().Handle("/elsewhere", testing::Reply(200, Tag(1, 0) + Varint(5)));
  auto got = Run();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "config fetch answered 302");
  EXPECT_EQ(server->server().Requests().size(), 1u);
}

TEST_F(FetchTest, PlainAnswerIsCutAtOneMebibyteSilently) {
  // Each filler field takes two bytes, so the filler ends two short of the limit and field 1 fills
  // the answer to exactly 1,048,576 bytes. One more filler pushes field 1 past the cut. The cut
  // then falls between fields, so the failure is a missing field 1 and not a truncated message.
  std::string filler;
  while (filler.size() < static_cast<std::size_t>(kMaxAnswerBytes) - 2) filler += Tag(2, 0) + Varint(0);
  ASSERT_EQ(filler.size(), static_cast<std::size_t>(kMaxAnswerBytes) - 2);
  server->SetConfig({.raw_body = filler + Tag(1, 0) + Varint(9)});
  EXPECT_EQ(Run().value_or(0), 9);  // exactly 1 MiB: whole

  server->SetConfig({.raw_body = filler + Tag(2, 0) + Varint(0) + Tag(1, 0) + Varint(9)});
  auto cut = Run();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "config response has no field 1");
}

TEST_F(FetchTest, BombFailsWithTheLimitText) {
  // Zeros compress about a thousandfold, so the transferred bytes stay well under 1 MiB and it is
  // the decompressed size that fails.
  server->SetConfig({.gzip = true, .raw_body = std::string(16u << 20, '\0')});
  auto got = Run();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "config fetch: decompressed answer exceeds size limit");
}

TEST_F(FetchTest, CutGzipStreamIsAFailure) {
  // A gzip answer longer than 1 MiB is cut there and so loses its end.
  std::string noise;
  // Pseudo-random bytes from a fixed seed, the same on each run. They must hardly compress: if the
  // first 1 MiB of the stream expanded past 1 MiB, the size limit would fail before the missing
  // end was noticed.
  std::uint32_t x = 12345;
  while (noise.size() < (2u << 20)) {
    x = x * 1103515245 + 12345;
    noise += static_cast<char>(x >> 16);
  }
  server->SetConfig({.gzip = true, .raw_body = noise});
  auto got = Run();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "unexpected EOF");
}

TEST_F(FetchTest, TransportFailuresNameTheirClass) {
  // Started and stopped again to obtain an address on which nothing listens any more.
  auto closed = testing::TestServer::Start();
  std::string origin = closed->Origin();
  closed->Stop();
  network::Client client = network::Client::ForTesting(
      net.Source(), network::ClientOptions{.timeout = std::chrono::seconds(60)}, server->ca_pem());
  auto refused = Fetch(Context::Background(), &client, origin, kAppID, "windows");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "config fetch: ConnectError");

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the fetch begins, so the outcome does not depend on timing.
  cancel();
  auto canceled = Fetch(ctx, &client, server->Origin(), kAppID, "windows");
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().text(), "config fetch: CanceledError");

  auto no_host = Fetch(Context::Background(), &client, "", kAppID, "windows");
  ASSERT_FALSE(no_host.ok());
  // Covers the cancelled fetch as well as the one without a host: neither reached the server.
  EXPECT_EQ(server->ConfigRequests(), 0);
}

}  // namespace
}  // namespace norvale::msdk::config
