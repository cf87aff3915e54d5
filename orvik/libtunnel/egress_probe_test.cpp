// The egress probe's packet and reply walk, and its attempts on a fake clock.
#include "orvik/libtunnel/egress_probe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/log.h"

namespace norvale::orvik::libtunnel {
namespace {

using connectip::IpAddress;
using Bytes = std::vector<std::uint8_t>;

// The attempt tests compare each packet's destination with kFirst, kSecond and kFirst again, so
// both must match ProbeResolvers() in value and order.
const IpAddress kOurs = IpAddress::V4(172, 16, 0, 2);
const IpAddress kFirst = IpAddress::V4(208, 67, 222, 222);
const IpAddress kSecond = IpAddress::V4(208, 67, 220, 220);

// The list's backing array lives until the end of the call's full expression, long enough for
// checksum16 to read it through the span.
std::uint16_t Sum(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  return checksum16(std::span(pieces.begin(), pieces.size()));
}

// The UDP checksum check of an IPv4 packet with a 20-byte header: 0 when valid.
std::uint16_t UdpCheck(const Bytes& p) {
  // The pseudo-header: both addresses, a zero byte, protocol 17 and the UDP length, read from
  // offset 24 of the packet. Summing it with the UDP part, whose checksum field is left in place,
  // gives 0 for an intact packet.
  const std::uint8_t pseudo[12] = {p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], 0, 17, p[24], p[25]};
  return Sum({pseudo, std::span(p).subspan(20)});
}

TEST(EgressProbeQuery, GoldenBytes) {
  auto q = buildProbeQuery(kOurs, kFirst, 40000, 0x1234, "myip.opendns.com");
  ASSERT_TRUE(q.ok()) << q.error().text();
  // Total length 0x3e is 62, and UDP length 0x2a is 42, the same less the 20-byte IP header. The
  // identifier 0x1234 appears twice, as the IPv4 identification and as the DNS transaction
  // identifier.
  const Bytes want = {0x45, 0x00, 0x00, 0x3e, 0x12, 0x34, 0x00, 0x00, 0x40, 0x11, 0x0d, 0x47, 0xac, 0x10, 0x00, 0x02,
                      0xd0, 0x43, 0xde, 0xde, 0x9c, 0x40, 0x00, 0x35, 0x00, 0x2a, 0x8a, 0x1a, 0x12, 0x34, 0x01, 0x00,
                      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x6d, 0x79, 0x69, 0x70, 0x07, 0x6f, 0x70,
                      0x65, 0x6e, 0x64, 0x6e, 0x73, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(*q, want);
  // 44 is 20 (IPv4) + 8 (UDP) + 12 (DNS header) + 4 (type and class); 18 is the 16 characters of
  // the name plus 2.
  EXPECT_EQ(q->size(), 44u + 18u);
  EXPECT_EQ(Sum({std::span(*q).first(20)}), 0) << "valid IPv4 header checksum";
  EXPECT_EQ(UdpCheck(*q), 0) << "valid UDP checksum";
}

TEST(EgressProbeQuery, AComputedZeroUdpChecksumGoesOutAsAllOnes) {
  int all_ones = 0, zero = 0;
  // Only the DNS identifier changes the UDP sum here, so running through all its values must meet
  // the one that sums to 0xFFFF. The golden packet has checksum 0x8a1a for 0x1234, so that
  // identifier is 0x1234 + 0x8a1a = 0x9c4e: its complement is 0 and the field must carry 0xFFFF
  // instead.
  for (int id = 0; id <= 0xffff; ++id) {
    auto q = buildProbeQuery(kOurs, kFirst, 40000, static_cast<std::uint16_t>(id), "myip.opendns.com");
    ASSERT_TRUE(q.ok());
    const std::uint16_t field = static_cast<std::uint16_t>(((*q)[26] << 8) | (*q)[27]);
    if (field == 0) ++zero;
    if (field == 0xffff) {
      ++all_ones;
      EXPECT_EQ(UdpCheck(*q), 0) << "0xFFFF is a valid sum for id " << id;
    }
  }
  EXPECT_EQ(zero, 0) << "0 would mean \"no checksum\"";
  EXPECT_EQ(all_ones, 1);
}

TEST(EgressProbeQuery, RefusesWhatIsNotIpv4AndBadNames) {
  IpAddress v6{.version = 6, .bytes = {0x20, 0x01, 0x0d, 0xb8}};
  auto q = buildProbeQuery(v6, kFirst, 40000, 1);
  ASSERT_FALSE(q.ok());
  // rfind with position 0 is a prefix test; text after the addresses is left open.
  EXPECT_EQ(q.error().text().rfind("egressprobe: IPv4 addresses required, got src=2001:db8:: dst=208.67.222.222", 0),
            0u)
      << q.error().text();

  // One label on each side of the 63-byte limit.
  const std::string l63(63, 'a'), l64(64, 'a');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"myip.opendns.com", true},
      {l63 + ".com", true},
      {l64 + ".com", false},            // would write a compression pointer
      {std::string(256, 'a'), false},   // would wrap
      {"a..b", false},
      {"", false},
      {"example.com.", false},
      {l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b'), true},   // 255 bytes in wire form
      {l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b'), false},  // 256
  };
  for (const Case& c : cases) {
    auto name = encodeQName(c.name);
    EXPECT_EQ(name.ok(), c.ok) << c.name.size() << " bytes: " << c.name;
    // The builder must refuse exactly the names the encoder refuses, so a malformed name never
    // ends up in a packet.
    EXPECT_EQ(buildProbeQuery(kOurs, kFirst, 40000, 1, c.name).ok(), c.ok) << c.name;
    if (name.ok()) {
      // Each dot turns into the length byte of the label after it; the first label's length byte
      // and the closing zero add the 2. The longest accepted name has 3 * 63 + 61 + 3 dots = 253
      // characters, hence 255 bytes.
      EXPECT_EQ(name->size(), c.name.size() + 2);
      EXPECT_EQ(name->back(), 0);
    }
  }
}

TEST(EgressProbeQuery, ChecksumPairsBytesAcrossPieces) {
  // The split falls inside a 16-bit word on purpose. Padding each piece by itself would add 0x0100
  // + 0x0203 = 0x0303 for {a, b}, not the 0x0102 + 0x0300 = 0x0402 of the joined bytes.
  const std::uint8_t a[] = {0x01}, b[] = {0x02, 0x03}, ab[] = {0x01, 0x02, 0x03}, c[] = {0x04};
  EXPECT_EQ(Sum({a, b}), Sum({ab}));
  EXPECT_EQ(Sum({ab}), static_cast<std::uint16_t>(~(0x0102 + 0x0300)));  // a final odd byte is a high half
  EXPECT_EQ(Sum({a, b, c}), static_cast<std::uint16_t>(~(0x0102 + 0x0304)));
  const std::uint8_t carry[] = {0xff, 0xff, 0x00, 0x02};
  EXPECT_EQ(Sum({carry}), static_cast<std::uint16_t>(~0x0002));  // 0x10001 folds to 0x0002
}

TEST(EgressProbeReply, SkipName) {
  // Offsets: 0 to 4 hold "www" and its zero byte, 5 and 6 a compression pointer, 7 a label that
  // claims two bytes where one is left. Offset 9 is the end of the message.
  const Bytes msg = {3, 'w', 'w', 'w', 0, 0xc0, 0x0c, 2, 'a'};
  EXPECT_EQ(skipName(msg, 0), 5u);
  EXPECT_EQ(skipName(msg, 4), 5u);      // the root
  // A pointer ends the name after its two bytes and is not followed: this one names offset 12,
  // outside the 9-byte message, and is still skipped.
  EXPECT_EQ(skipName(msg, 5), 7u);      // a pointer
  EXPECT_EQ(skipName(msg, 7), std::nullopt);  // runs past the end
  EXPECT_EQ(skipName(msg, 9), std::nullopt);
  // The first byte of a pointer without its second.
  const Bytes cut = {0xc0};
  EXPECT_EQ(skipName(cut, 0), std::nullopt);
}

// A reply from `from` to port `port` carrying `answers` (already encoded).
Bytes Reply(const IpAddress& from, std::uint16_t port, std::uint16_t id, std::uint16_t count, const Bytes& answers,
            bool response = true) {
  // 0x81 sets the response and recursion-desired bits, 0x01 the latter alone; the following 0x80
  // is recursion available with response code 0. One question is announced, then `count` answers,
  // which need not agree with what `answers` holds.
  Bytes dns = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(response ? 0x81 : 0x01),
               0x80, 0, 1, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count), 0, 0, 0, 0};
  // The question starts right after the 12-byte DNS header, so the pointer 0xc0 0x0c in the
  // answers refers to this name.
  auto name = encodeQName("myip.opendns.com");
  dns.insert(dns.end(), name->begin(), name->end());
  dns.insert(dns.end(), {0, 1, 0, 1});
  dns.insert(dns.end(), answers.begin(), answers.end());
  // 20 bytes of IPv4 header and 8 of UDP. Both checksums and the UDP length stay zero, so the
  // accepted rows of the table also show that the parser does not depend on them.
  Bytes p(28, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>((28 + dns.size()) >> 8);
  p[3] = static_cast<std::uint8_t>(28 + dns.size());
  p[8] = 64;
  p[9] = 17;
  std::copy_n(from.bytes.begin(), 4, p.begin() + 12);
  std::copy_n(kOurs.bytes.begin(), 4, p.begin() + 16);
  p[21] = 53;
  p[22] = static_cast<std::uint8_t>(port >> 8);
  p[23] = static_cast<std::uint8_t>(port);
  p.insert(p.end(), dns.begin(), dns.end());
  return p;
}

// Pointer to the question's name, type 1 (A), class 1, TTL 60, data length 4, then the address.
const Bytes kA = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 9};
// Type 5 with four data bytes, the same length as an address: the length alone must not make a
// record count as an A record.
const Bytes kCname = {0xc0, 0x0c, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 3, 'f', 'o', 0};
// Claims 200 data bytes but has two. Even with kA appended the record runs past the end, so the
// walk must stop rather than look for the next record.
const Bytes kTruncated = {0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 60, 0, 200, 1, 'x'};

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(EgressProbeReply, Table) {
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<IpAddress> want;
  } cases[] = {
      {"an A record", Reply(kFirst, 40000, 0x1234, 1, kA), IpAddress::V4(198, 51, 100, 9)},
      {"a CNAME, then an A record", Reply(kFirst, 40000, 0x1234, 2, Concat(kCname, kA)),
       IpAddress::V4(198, 51, 100, 9)},
      {"only a CNAME", Reply(kFirst, 40000, 0x1234, 1, kCname), std::nullopt},
      {"data running past the end, then an A record", Reply(kFirst, 40000, 0x1234, 2, Concat(kTruncated, kA)),
       std::nullopt},
      {"the answer count stops before the A record", Reply(kFirst, 40000, 0x1234, 1, Concat(kCname, kA)),
       std::nullopt},
      {"no answers", Reply(kFirst, 40000, 0x1234, 0, {}), std::nullopt},
      {"response bit clear", Reply(kFirst, 40000, 0x1234, 1, kA, false), std::nullopt},
      {"from another source", Reply(kSecond, 40000, 0x1234, 1, kA), std::nullopt},
      {"to another port", Reply(kFirst, 40001, 0x1234, 1, kA), std::nullopt},
      {"another identifier", Reply(kFirst, 40000, 0x4321, 1, kA), std::nullopt},
      {"cut inside the answer", [] {
         // Drops half of the address while the record's length still says 4.
         Bytes p = Reply(kFirst, 40000, 0x1234, 1, kA);
         p.erase(p.end() - 2, p.end());
         return p;
       }(), std::nullopt},
      {"too short", Bytes(39, 0x45), std::nullopt},
  };
  // Every row is parsed with the same expected addresses, port and identifier, so each mismatch
  // row differs from the accepted packet in one of them.
  for (const Case& c : cases) {
    EXPECT_EQ(parseProbeReply(c.packet, kOurs, kFirst, 40000, 0x1234), c.want) << c.name;
  }
  Bytes not_udp = Reply(kFirst, 40000, 0x1234, 1, kA);
  not_udp[9] = 6;
  EXPECT_EQ(parseProbeReply(not_udp, kOurs, kFirst, 40000, 0x1234), std::nullopt);
}

// Runs a real probe task against a fake clock and records what it sends, stores and logs. The
// callbacks may run on the probe's thread, so they write the records under mu_. They capture the
// fixture by pointer, which is why a test joins its probe before it ends.
class EgressProbeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogOutput(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          log_.emplace_back(line);
        },
        LogZone::kUtc);
  }
  // The log callback holds `this`, so it has to be gone before the fixture is destroyed.
  void TearDown() override { ResetLogOutput(); }

  std::shared_ptr<EgressProbe> Start(const Context& ctx, std::string name = kProbeName) {
    auto probe = std::make_shared<EgressProbe>(
        kOurs,
        [this](const std::string& egress) {
          std::lock_guard lock(mu_);
          stored_.push_back(egress);
        },
        40000, 0x1234, std::move(name));
    probe->Start(ctx, [this](std::span<const std::uint8_t> packet) -> Error {
      std::lock_guard lock(mu_);
      sent_.emplace_back(packet.begin(), packet.end());
      cv_.notify_all();
      return {};
    });
    return probe;
  }
  bool WaitSent(std::size_t n) {
    std::unique_lock lock(mu_);
    // Real time, not the fake clock: the bound only keeps a probe that never sends from hanging
    // the test.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }
  IpAddress SentTo(std::size_t i) {
    std::lock_guard lock(mu_);
    return IpAddress::V4(sent_[i][16], sent_[i][17], sent_[i][18], sent_[i][19]);
  }
  int CountLog(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : log_) n += l.find(text) != std::string::npos;
    return n;
  }

  FakeClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> sent_;
  std::vector<std::string> stored_;
  std::vector<std::string> log_;
};

TEST_F(EgressProbeRun, ThreeAttemptsOfTwoSecondsThenGivesUpButStaysArmed) {
  auto [ctx, cancel] = WithCancel(Context::Background(clock_));
  auto probe = Start(ctx);
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(WaitSent(attempt));
    // The task must be waiting on its timer before the clock moves; a timer set after the advance
    // would count its 2 s from the later time and the next attempt would not come when expected.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(kProbeAttemptTimeout - 1ms);
    EXPECT_EQ(sent_.size(), attempt) << "no new attempt before 2 s";
    clock_.Advance(1ms);
  }
  probe->Join();
  EXPECT_EQ(sent_.size(), 3u);
  // The attempts alternate between the two resolvers, starting again with the first.
  EXPECT_EQ(SentTo(0), kFirst);
  EXPECT_EQ(SentTo(1), kSecond);
  EXPECT_EQ(SentTo(2), kFirst);
  EXPECT_EQ(CountLog("[libtunnel] egress probe gave up after 3 attempts"), 1);
  EXPECT_TRUE(probe->armed());

  // A late reply is still taken, and sets the address without a log line.
  EXPECT_FALSE(probe->consumeReply(Reply(kSecond, 40000, 0x1234, 1, kA))) << "not the current resolver";
  // The third attempt went to kFirst, which therefore remains the current resolver after the task
  // has ended.
  EXPECT_TRUE(probe->consumeReply(Reply(kFirst, 40000, 0x1234, 1, kA)));
  EXPECT_EQ(stored_, std::vector<std::string>{"198.51.100.9"});
  EXPECT_FALSE(probe->armed());
  EXPECT_EQ(CountLog("egress probe resolved"), 0);
  cancel();
}

TEST_F(EgressProbeRun, AReplyEndsTheProbeOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background(clock_));
  auto probe = Start(ctx);
  ASSERT_TRUE(WaitSent(1));
  // With no inner device there is nothing to forward to, so the write can succeed only because the
  // probe takes the packet.
  EgressProbeDevice device(nullptr);
  device.Attach(probe);
  EXPECT_FALSE(Error(device.WritePacket(Reply(kFirst, 40000, 0x1234, 1, kA))));
  // The clock is never advanced, so Join returns because the reply woke the task, not because an
  // attempt timed out.
  probe->Join();
  EXPECT_EQ(CountLog("[libtunnel] egress probe resolved: 198.51.100.9"), 1);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_FALSE(probe->consumeReply(Reply(kFirst, 40000, 0x1234, 1, kA))) << "taken once";
  EXPECT_EQ(stored_.size(), 1u);
  cancel();
}

TEST_F(EgressProbeRun, TheSessionsEndStopsItWithoutALogLine) {
  auto [ctx, cancel] = WithCancel(Context::Background(clock_));
  auto probe = Start(ctx);
  ASSERT_TRUE(WaitSent(1));
  cancel();
  probe->Join();
  EXPECT_EQ(sent_.size(), 1u);
  // The short text matches the resolved, gave-up and build-failed lines alike.
  EXPECT_EQ(CountLog("egress probe"), 0);
}

TEST_F(EgressProbeRun, ANameThatCannotBeEncodedIsLogged) {
  auto [ctx, cancel] = WithCancel(Context::Background(clock_));
  auto probe = Start(ctx, std::string(64, 'a') + ".com");
  // Join returns without the clock moving: a failed build ends the task at once instead of using
  // up the remaining attempts.
  probe->Join();
  EXPECT_EQ(sent_.size(), 0u);
  EXPECT_EQ(CountLog("[libtunnel] egress probe build failed: egressprobe: label"), 1);
  cancel();
}

}  // namespace
}  // namespace norvale::orvik::libtunnel
