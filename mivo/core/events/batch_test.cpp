/*
 * Checks the batch helpers against zlib itself and against tables of worked values. Compressed
 * output is taken apart by hand (header bytes, CRC, length) and then inflated again, so an error
 * in the framing shows up apart from an error in the data. The queue and back-off tests run each
 * table row under its own trace name, with the edge values of each rule as rows.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mivo/core/events/batch.h"

namespace mivo {
namespace {

// Serves both as a cap that never bites and as the expected value when a delay saturates.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Inflates a complete gzip member in one call. The buffer has one byte more than expected, so
// output that is too long by a byte still fits and fails the comparison in the caller instead of
// being cut off.
std::string inflate_gzip(const std::string& gz, std::size_t expected) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  std::string out(expected + 1, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s.avail_in = static_cast<uInt>(gz.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  // Nothing may follow the trailer: leftover input would mean extra bytes after the gzip member.
  EXPECT_EQ(s.avail_in, 0u);
  out.resize(out.size() - s.avail_out);
  inflateEnd(&s);
  return out;
}

// Reads four little-endian bytes, starting with the highest: 01 02 00 00 gives 0x0201 = 513. The
// cast to uint8_t keeps a char above 0x7F from being sign-extended into the upper bits.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// Covers both ends of the accepted range, one byte and exactly kEventBatchMaxBytes.
TEST(CompressEventBatch, HeaderTrailerAndRoundTrip) {
  std::string mib(kEventBatchMaxBytes, '\0');
  // The literal has 18 characters before its terminator, so the index never reaches the NUL.
  for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>("{\"events\":[1,2,3]}"[i % 18]);
  for (const std::string& body : {std::string("x"), mib}) {
    SCOPED_TRACE(body.size());
    const std::string gz = compress_event_batch(body).value();
    // The length 10 is given explicitly because the header contains NUL bytes, at which a plain C
    // string would end.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    // The last eight bytes are the trailer: CRC-32 of the uncompressed body, then its length.
    EXPECT_EQ(le32(gz, gz.size() - 8), crc);
    EXPECT_EQ(le32(gz, gz.size() - 4), static_cast<std::uint32_t>(body.size()));
    EXPECT_EQ(inflate_gzip(gz, body.size()), body);
  }
}

TEST(CompressEventBatch, Refusals) {
  EXPECT_EQ(failure_text(compress_event_batch("")), "event batch must be 1 byte..1 MiB");
  EXPECT_EQ(failure_text(compress_event_batch(std::string(kEventBatchMaxBytes + 1, 'a'))),
            "event batch must be 1 byte..1 MiB");
  // Random bytes do not compress, so a body of exactly 1 MiB passes the input check but grows past
  // the limit once the gzip framing is added. The fixed seed gives the same bytes on each run.
  std::mt19937_64 rng(103);
  std::string noise(kEventBatchMaxBytes, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  EXPECT_EQ(failure_text(compress_event_batch(noise)), "compressed event batch exceeds 1 MiB");
}

TEST(QueuePickOldestDue, Table) {
  const BatchHead a{.batch_id = 5, .next_attempt_at = 100, .created_at = 10, .delivery_class = "system"};
  struct Case {
    std::string name;
    std::vector<BatchHead> heads;
    std::optional<BatchHead> start;
    std::optional<std::int64_t> want;
  };
  // The rows run at now = 100. A row that leaves next_attempt_at out gets 0 and is therefore due.
  const Case cases[] = {
      {.name = "none due", .heads = {{.batch_id = 1, .next_attempt_at = 101}}, .want = std::nullopt},
      {.name = "due at now", .heads = {{.batch_id = 1, .next_attempt_at = 100}}, .want = 1},
      {.name = "lease one ms ahead",
       .heads = {{.batch_id = 1, .next_attempt_at = 0, .lease_until = 101}},
       .want = std::nullopt},
      {.name = "lease ended", .heads = {{.batch_id = 1, .next_attempt_at = 0, .lease_until = 100}}, .want = 1},
      {.name = "oldest created wins",
       .heads = {{.batch_id = 1, .created_at = 9}, {.batch_id = 2, .created_at = 3}},
       .want = 2},
      {.name = "same created, smaller id",
       .heads = {{.batch_id = 7, .created_at = 3}, {.batch_id = -2, .created_at = 3}},
       .want = -2},
      {.name = "tie keeps starting choice",
       .heads = {{.batch_id = 5, .created_at = 10, .delivery_class = "activity"}},
       .start = a,
       .want = 5},
      {.name = "older head beats start", .heads = {{.batch_id = 9, .created_at = 9}}, .start = a, .want = 9},
      {.name = "start when nothing beats it", .heads = {{.batch_id = 1, .next_attempt_at = 500}}, .start = a,
       .want = 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<BatchHead> got = queue_pick_oldest_due(c.heads, 100, c.start);
    // ASSERT ends the test on a mismatch, so the dereference of want below happens only when both
    // hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->batch_id, *c.want);
    }
  }
  // Both heads have batch_id 5 and created_at 10, so the table row cannot tell which one was
  // returned; the delivery class can.
  const std::vector<BatchHead> tie = {{.batch_id = 5, .created_at = 10, .delivery_class = "activity"}};
  EXPECT_EQ(queue_pick_oldest_due(tie, 100, a)->delivery_class, "system");
}

TEST(RetryBackoffDelay, Table) {
  struct Case {
    std::string name;
    std::uint64_t base;
    std::uint32_t attempt;
    std::uint64_t cap;
    BackoffJitter jitter;
    std::uint64_t want;
  };
  // Jitter comes after the cap, so "factor 1.5" exceeds it: 1000 * 2^10 = 1,024,000 is capped to
  // 60,000 and times 1.5 gives 90,000. In "additive", 1001 % 250 = 1, giving 1001, while 249 is
  // the largest possible extra. In "additive small", 3 / 4 is 0, so the modulus is 1 and nothing
  // is added.
  const Case cases[] = {
      {.name = "first", .base = 1000, .attempt = 0, .cap = 60000, .jitter = NoJitter{}, .want = 1000},
      {.name = "capped", .base = 1000, .attempt = 6, .cap = 60000, .jitter = NoJitter{}, .want = 60000},
      {.name = "attempt 64", .base = 1000, .attempt = 64, .cap = 60000, .jitter = NoJitter{}, .want = 60000},
      {.name = "overflow uncapped", .base = 3, .attempt = 63, .cap = kMax, .jitter = NoJitter{}, .want = kMax},
      {.name = "2^63 fits", .base = 1, .attempt = 63, .cap = kMax, .jitter = NoJitter{}, .want = 1ull << 63},
      {.name = "factor half", .base = 1000, .attempt = 2, .cap = 60000, .jitter = FactorJitter{0.5}, .want = 2000},
      {.name = "factor 1.5", .base = 1000, .attempt = 10, .cap = 60000, .jitter = FactorJitter{1.5}, .want = 90000},
      {.name = "zero raised to one", .base = 0, .attempt = 3, .cap = 60000, .jitter = FactorJitter{1.0}, .want = 1},
      {.name = "zero without jitter", .base = 0, .attempt = 3, .cap = 60000, .jitter = NoJitter{}, .want = 0},
      {.name = "negative factor", .base = 1000, .attempt = 0, .cap = 60000, .jitter = FactorJitter{-2.0}, .want = 1},
      {.name = "NaN factor", .base = 1000, .attempt = 0, .cap = 60000,
       .jitter = FactorJitter{std::numeric_limits<double>::quiet_NaN()}, .want = 1},
      {.name = "factor saturates", .base = 1, .attempt = 64, .cap = kMax, .jitter = FactorJitter{2.0}, .want = kMax},
      {.name = "additive small", .base = 3, .attempt = 0, .cap = 60000, .jitter = AdditiveJitter{kMax}, .want = 3},
      {.name = "additive", .base = 1000, .attempt = 0, .cap = 60000, .jitter = AdditiveJitter{1001}, .want = 1001},
      {.name = "additive largest", .base = 1000, .attempt = 0, .cap = 60000, .jitter = AdditiveJitter{249}, .want = 1249},
      {.name = "additive saturates", .base = 1, .attempt = 64, .cap = kMax, .jitter = AdditiveJitter{7}, .want = kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_backoff_delay(c.base, c.attempt, c.cap, c.jitter), c.want);
  }
}

}  // namespace
}  // namespace mivo
