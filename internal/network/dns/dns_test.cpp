// The DNS client: reading replies (ids, questions, compression, CNAMEs, bounds)
// and whole lookups against loopback fixture servers: UDP, TCP after a
// truncated reply, name errors and the rotation of a bound resolver.
#include <gtest/gtest.h>

#include "internal/network/dns/client.h"
#include "internal/network/dns/dns_fixture.h"
#include "internal/network/dns/message.h"
#include "internal/network/resolvers.h"

namespace norvale::network::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Header for id 0x1234, QR|RD|RA, one question, `an` answers.
Bytes Header(std::uint8_t flags_hi = 0x81, std::uint8_t flags_lo = 0x80, std::uint8_t an = 1) {
  return {0x12, 0x34, flags_hi, flags_lo, 0, 1, 0, an, 0, 0, 0, 0};
}
void Append(Bytes& b, std::initializer_list<std::uint8_t> more) { b.insert(b.end(), more); }
// Question "a.io" A IN at offset 12.
void Question(Bytes& b) { Append(b, {1, 'a', 2, 'i', 'o', 0, 0, 1, 0, 1}); }
// `owner` is the name in wire form, either labels or a pointer. The fixed bytes after it are type
// A, class IN, a TTL of 60 and a data length of 4, so the address is 10.0.0.`last`.
void ARecord(Bytes& b, std::initializer_list<std::uint8_t> owner, std::uint8_t last) {
  Append(b, owner);
  Append(b, {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, last});
}

// One reply and what reading it must give. A row that leaves `want_err` empty expects success, and
// then the addresses, the truncated flag and the rcode are all compared, defaults included.
struct ParseCase {
  std::string name;
  Bytes msg;
  std::vector<std::string> want;
  Error want_err;
  bool truncated = false;
  int rcode = 0;
};

TEST(ParseReply, Table) {
  std::vector<ParseCase> cases;
  {
    Bytes b = Header();
    Question(b);
    // 0xC0, 12 is a pointer to offset 12, where the question name starts right after the 12-byte
    // header.
    ARecord(b, {0xC0, 12}, 7);
    cases.push_back({.name = "compressed owner", .msg = b, .want = {"10.0.0.7"}});
  }
  {
    // Three answers are announced because the reader takes exactly as many records as the header
    // counts.
    Bytes b = Header(0x81, 0x80, 3);
    Question(b);
    // a.io CNAME b.io ; c.io A 10.0.0.9 (unrelated) ; b.io A 10.0.0.8
    Append(b, {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'b', 0xC0, 14});
    // Offset 14 is the "io" label inside the question: 12 and 13 hold the length and 'a', and 14
    // holds the next length. The owner therefore reads as "c.io".
    ARecord(b, {1, 'c', 0xC0, 14}, 9);
    // The capital B must still match the CNAME target "b.io", since the reader lower-cases every
    // label it reads.
    ARecord(b, {1, 'B', 0xC0, 14}, 8);
    cases.push_back({.name = "follows CNAME, case-insensitive, skips other owners", .msg = b, .want = {"10.0.0.8"}});
  }
  {
    Bytes b = Header();
    Question(b);
    Append(b, {0xC0, 34});  // points at itself
    cases.push_back({.name = "self pointer", .msg = b, .want_err = ErrMalformed});
  }
  {
    Bytes b = Header();
    Question(b);
    // The question ends at offset 22, so this pointer sits at 22 and aims at 30, inside its own
    // record. A target at or after the pointer is refused.
    Append(b, {0xC0, 30});  // forward
    Append(b, {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1});
    cases.push_back({.name = "forward pointer", .msg = b, .want_err = ErrMalformed});
  }
  {
    Bytes b = Header();
    Question(b);
    // The data length says 9 but two bytes follow, so skipping over the data fails.
    Append(b, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 9, 10, 0});
    cases.push_back({.name = "rdata past the end", .msg = b, .want_err = ErrMalformed});
  }
  {
    Bytes b = Header();
    Question(b);
    // The record is complete and its owner matches, so it passes the record loop. It is refused
    // later, when the address is taken and its length is not 4.
    Append(b, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 3, 10, 0, 0});
    cases.push_back({.name = "A record of three bytes", .msg = b, .want_err = ErrMalformed});
  }
  {
    Bytes b = Header();
    // Changes the id from 0x1234 to 0x1235, leaving the rest of the reply as it was.
    b[1] = 0x35;
    Question(b);
    cases.push_back({.name = "other id", .msg = b, .want_err = ErrMismatch});
  }
  {
    // 0x01 leaves the QR bit clear. The header still announces an answer that is not there, but
    // the mismatch is reported before any record is read.
    Bytes b = Header(0x01);
    Question(b);
    cases.push_back({.name = "a query, not a reply", .msg = b, .want_err = ErrMismatch});
  }
  {
    Bytes b = Header();
    // The name is the right one and only the type differs, 28 in place of 1, so the question's
    // type has to be compared too.
    Append(b, {1, 'a', 2, 'i', 'o', 0, 0, 28, 0, 1});
    cases.push_back({.name = "AAAA question", .msg = b, .want_err = ErrMismatch});
  }
  {
    Bytes b = Header();
    Append(b, {1, 'b', 2, 'i', 'o', 0, 0, 1, 0, 1});
    cases.push_back({.name = "other name", .msg = b, .want_err = ErrMismatch});
  }
  {
    // 0x83 is 0x81 with the TC bit added. The reader returns early with the flag set and no
    // addresses.
    Bytes b = Header(0x83, 0x80, 0);
    Question(b);
    cases.push_back({.name = "truncated", .msg = b, .truncated = true});
  }
  {
    // The low four bits of 0x83 are the rcode, here 3. A name error is a reply that was read
    // successfully, so the row expects no error.
    Bytes b = Header(0x81, 0x83, 0);
    Question(b);
    cases.push_back({.name = "name error", .msg = b, .rcode = kRcodeNameError});
  }
  // Three bytes hold a whole id and still fail, because the length is checked against the full
  // header before any field is read.
  cases.push_back({.name = "short header", .msg = {0x12, 0x34, 0x81}, .want_err = ErrMalformed});
  {
    Bytes b = Header();
    // The top two bits of 0x40 are 01, which is neither a plain label (00) nor a pointer (11).
    Append(b, {0x40, 'a', 0});
    cases.push_back({.name = "reserved label type", .msg = b, .want_err = ErrMalformed});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capital and the trailing dot are deliberate: every row that succeeds also shows that
    // "A.io." matches a question for "a.io".
    auto got = ParseReply(c.msg, 0x1234, "A.io.");
    if (c.want_err) {
      ASSERT_FALSE(got.ok());
      // Compares with the exact sentinel, so a malformed reply reported as a mismatch, or the
      // reverse, fails the row.
      EXPECT_TRUE(got.error().SameAs(c.want_err)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->addresses, c.want);
    EXPECT_EQ(got->truncated, c.truncated);
    EXPECT_EQ(got->rcode, c.rcode);
  }
}

TEST(ParseReply, LongBackwardPointerChainResolves) {
  // 200 pointers, each to the one before, kept in an unknown record's data;
  // the A record's owner points at the last one and so names "a.io".
  Bytes b = Header(0x81, 0x80, 2);
  Question(b);
  // The length bytes 0x01, 0x90 make 400, which is 200 pointers of two bytes each. They start at
  // offset 34, after the 22 bytes of header and question and the 12 of this record's fixed part.
  Append(b, {0xC0, 12, 0, 99, 0, 1, 0, 0, 0, 60, 0x01, 0x90});  // 400 bytes of data
  std::size_t last = 12;
  for (int i = 0; i < 200; ++i) {
    std::size_t here = b.size();
    // A pointer holds 14 bits of offset, the upper six beside the 0xC0 mark. The last one sits at
    // 432, so the A record's owner is written as 0xC1, 0xB0.
    Append(b, {static_cast<std::uint8_t>(0xC0 | (last >> 8)), static_cast<std::uint8_t>(last)});
    last = here;
  }
  ARecord(b, {static_cast<std::uint8_t>(0xC0 | (last >> 8)), static_cast<std::uint8_t>(last)}, 1);
  auto got = ParseReply(b, 0x1234, "a.io");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->addresses, std::vector<std::string>{"10.0.0.1"});
}

TEST(BuildQuery, Names) {
  auto q = BuildQuery(0xBEEF, "Example.COM.");
  ASSERT_TRUE(q.ok());
  // The id goes out high byte first, 0x01 0x00 asks for recursion, and the name is lower-cased
  // with its trailing dot gone.
  Bytes want = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o',
                'm', 0, 0, 1, 0, 1};
  EXPECT_EQ(*q, want);
  // The view of "x\0y" is given its length of 3, since building it from the literal alone would
  // stop at the zero byte and leave the valid name "x".
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "a..b", "a b.com", std::string_view("x\0y", 3), "a/b"}) {
    EXPECT_TRUE(BuildQuery(1, bad).error().SameAs(ErrInvalidName)) << bad;
  }
  // 64 is one more than the longest label allowed.
  EXPECT_TRUE(BuildQuery(1, std::string(64, 'a') + ".com").error().SameAs(ErrInvalidName));
  std::string long_name;
  // Each 60-byte label is valid alone, but five of them take 5 * 61 + 1 = 306 bytes on the wire,
  // above the limit of 255.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'a') + ".";
  EXPECT_TRUE(BuildQuery(1, long_name).error().SameAs(ErrInvalidName));
}

class LookupTest : public ::testing::Test {
 protected:
  // Puts the test's own log into the options, so that all servers of one test write to the same
  // list and their queries can be checked as one sequence.
  std::unique_ptr<DnsFixture> Serve(DnsFixture::Options o) {
    o.log = log_;
    auto f = DnsFixture::Start(std::move(o));
    EXPECT_TRUE(f.ok()) << f.error().text();
    return f.ok() ? std::move(*f) : nullptr;
  }
  std::shared_ptr<QueryLog> log_ = std::make_shared<QueryLog>();
};

TEST_F(LookupTest, TruncatedUdpRetriesOverTcpAsANewQueryConnection) {
  auto a = Serve({.label = "A", .answers = {{"big.test", {"10.1.0.1", "10.1.0.2"}}}, .truncate_udp = true});
  auto b = Serve({.label = "B", .answers = {{"big.test", {"10.1.0.1", "10.1.0.2"}}}, .truncate_udp = true});
  Resolver r = RotatingResolver(0, {a->Address(), b->Address()});
  auto got = r(Context::Background(), "big.test");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"10.1.0.1", "10.1.0.2"}));
  // Every query connection is a rotation step: UDP to A, then TCP to B.
  EXPECT_EQ(log_->Snapshot(), (std::vector<std::string>{"A udp big.test", "B tcp big.test"}));
}

// Three names over two servers show that the rotation carries on from one lookup to the next and
// wraps around to A.
TEST_F(LookupTest, RotationAcrossNamesIsABA) {
  auto a = Serve({.label = "A", .answers = {{"one.test", {"10.0.0.1"}}, {"two.test", {"10.0.0.2"}},
                                             {"three.test", {"10.0.0.3"}}}});
  auto b = Serve({.label = "B", .answers = {{"one.test", {"10.0.0.1"}}, {"two.test", {"10.0.0.2"}},
                                             {"three.test", {"10.0.0.3"}}}});
  Resolver r = RotatingResolver(0, {a->Address(), b->Address()});
  for (auto [name, want] : {std::pair{"one.test", "10.0.0.1"}, {"two.test", "10.0.0.2"}, {"three.test", "10.0.0.3"}}) {
    auto got = r(Context::Background(), name);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->front(), want);
  }
  EXPECT_EQ(log_->Snapshot(),
            (std::vector<std::string>{"A udp one.test", "B udp two.test", "A udp three.test"}));
}

TEST_F(LookupTest, ErrorsAndLiterals) {
  auto a = Serve({.label = "A", .answers = {{"known.test", {"10.0.0.1"}}}});
  Resolver r = RotatingResolver(0, {a->Address()});
  auto missing = r(Context::Background(), "missing.test");
  ASSERT_FALSE(missing.ok());
  // The text carries the name that was looked up, while Is below finds the sentinel inside the
  // wrapped error.
  EXPECT_EQ(missing.error().text(), "lookup missing.test: no such host");
  EXPECT_TRUE(Is(missing.error(), ErrNoSuchHost));

  auto literal = r(Context::Background(), "192.0.2.7");
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(*literal, std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(log_->Snapshot(), std::vector<std::string>{"A udp missing.test"});  // no query for a literal

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The server does know this name, so the error can only come from the context, which was
  // cancelled before the call.
  EXPECT_TRUE(Is(r(ctx, "known.test").error(), ErrCanceled));
}

TEST_F(LookupTest, PublicResolverUnsetResolvesNoNames) {
  SetPublicResolver("");
  // This same resolver is used before and after an address is set below, so it has to read the
  // setting at each call and not when it is made.
  Resolver r = PublicResolverOnly();
  auto got = r(Context::Background(), "known.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "lookup known.test: no resolver configured");
  auto a = Serve({.label = "P", .answers = {{"known.test", {"10.0.0.1"}}}});
  SetPublicResolver(a->Address());
  auto ok = r(Context::Background(), "known.test");
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave this
  // server's address set for later tests.
  SetPublicResolver("");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, std::vector<std::string>{"10.0.0.1"});
}

}  // namespace
}  // namespace norvale::network::dns
