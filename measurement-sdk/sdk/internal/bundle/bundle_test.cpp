/*
 * Checks how stored records become an upload batch, from the exact encoded bytes to the rules that
 * end one bundle and start the next. Small helpers make records whose version, timestamp and
 * encoded size are known, and Build groups them while a callback supplies the property snapshot
 * for a version. The split test then walks the bundles and the input records side by side, which
 * relies on Build taking records in order and without gaps. Counters go in as the state left by
 * the previous upload and come out as the state for the next. The last test covers the parsing of
 * the major version that goes into each bundle.
 */
#include "measurement-sdk/sdk/internal/bundle/bundle.h"

#include <limits>

#include <gtest/gtest.h>

namespace norvale::msdk::bundle {
namespace {

using measurementpb::Event;
using store::Prop;
using store::Record;

// Each byte becomes two digits, high half first: 0xbc gives "bc". The loop variable is unsigned
// because a negative char shifted right would index before the digit table.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Shared by the tests below. FillTo measures an empty bundle made from these values, so Split has
// to pass the same ones to Build or its size boundary moves.
Meta GoldenMeta() {
  return Meta{.app_id = "1:123:web:abc",
              .bundle_id = "com.norvale.app",
              .app_version = "2.5.1",
              .app_instance_id = "0123456789abcdef",
              .platform = "windows",
              .os_version = "10.0.22631",
              .device_model = "Desktop",
              .locale = "en-us",
              .time_zone_offset_minutes = 60,
              .config_version = -1};
}

// Fixes the wire form byte for byte. The event's setters run in a different order from the encoded
// fields, since the encoding follows field numbers and not the order of the calls.
TEST(Build, GoldenBatch) {
  Record view{.seq = 1, .props = 7};
  {
    Event& e = view.event;
    auto* p = e.add_param();
    p->set_name("screen");
    p->set_string_value("home");
    p = e.add_param();
    p->set_name("n");
    p->set_int_value(3);
    p = e.add_param();
    p->set_name("d");
    p->set_double_value(1.5);
    e.set_name("view");
    e.set_timestamp_millis(1700000100000);
    e.set_previous_timestamp_millis(1700000050000);
  }
  // Has no previous timestamp, so its encoding goes from field 3 straight to field 6: an unset
  // field must stay off the wire, not appear as zero.
  Record first_open{.seq = 2, .props = 7};
  first_open.event.set_name("_f");
  first_open.event.set_timestamp_millis(1700000200000);
  first_open.event.set_field_6(1700000000000);
  const std::vector<Record> records{view, first_open};
  const std::vector<Prop> props{
      {.name = "plan", .str = "free", .set_ms = 1700000000000},
      {.name = "_fot", .integer = 5, .set_ms = 1700000001000},
  };
  // Records the versions Build asks for. Both records have version 7, and the expected list holds
  // a single 7: one lookup serves the whole bundle.
  std::vector<std::uint64_t> asked;
  auto built = Build(
      records,
      [&](std::uint64_t v) -> Result<std::optional<std::vector<Prop>>> {
        asked.push_back(v);
        return std::optional(props);
      },
      Counters{.seq = 5, .delivery = 9}, 1700000300000, GoldenMeta());
  ASSERT_TRUE(built.ok()) << built.error().text();
  ASSERT_TRUE(built->batch.has_value());
  EXPECT_EQ(built->taken, 2u);
  EXPECT_EQ(asked, std::vector<std::uint64_t>{7});
  // One bundle was made, so seq goes from 5 to 6 and delivery from 9 to 10. The previous times
  // become the first and last event times of that bundle, 1700000100000 and 1700000200000.
  EXPECT_EQ(built->next,
            (Counters{.seq = 6, .delivery = 10, .prev_start_ms = 1700000100000, .prev_end_ms = 1700000200000}));

  const std::string want =
      "0a9f03"  // Batch.bundle, 415 bytes
      "0801"    // 1 protocol_version
      "12390a0e0a0673637265656e1204686f6d650a050a016e18030a0c0a016429000000000000f83f12047669657718a0dd9bffbc3120d0d6"
      "98ffbc31"                                     // 2 event "view"
      "121212025f6618c0eaa1ffbc313080d095ffbc31"     // 2 event "_f" with field 6
      "1a130880d095ffbc311204706c616e1a0466726565"   // 3 user_property "plan"
      "1a0f08e8d795ffbc3112045f666f742005"           // 3 user_property "_fot"
      "20e0f7a7ffbc31"                               // 4 upload_timestamp_millis
      "28a0dd9bffbc31"                               // 5 start_timestamp_millis
      "30c0eaa1ffbc31"                               // 6 end_timestamp_millis; no 7
      "420777696e646f7773"                           // 8 platform
      "4a0a31302e302e3232363331"                     // 9 os_version
      "52074465736b746f70"                           // 10 device_model
      "5a05656e2d7573"                               // 11 user_default_language
      "603c"                                         // 12 time_zone_offset_minutes
      "6a0e6d616e75616c5f696e7374616c6c"             // 13 app_store
      "720f636f6d2e6e6f7276616c652e617070"           // 14 app_id
      "820105322e352e31"                             // 16 app_version
      "8801c8b707"                                   // 17 gmp_version
      "9001c8b707"                                   // 18 uploading_gmp_version
      "aa011030313233343536373839616263646566"       // 21 app_instance_id
      "b80105"                                       // 23 bundle_sequential_index
      "ca010d313a3132333a7765623a616263"             // 25 gmp_app_id; no 26
      "f80102"                                       // 31 app_version_major
      "9802ffffffffffffffffff01"                     // 35 config_version -1, ten bytes
      "a2030447312d2d"                               // 52 consent_signals
      "82040e676f6f676c655f7369676e616c73"           // 64 field_64
      "ba04053139393131"                             // 71 consent_diagnostics
      "c00400"                                       // 72 is_dma_region false
      "e80409"                                       // 77 delivery_index
      "b80500"                                       // 87 field_87 0
      "ca05190a0b6175746f5f73637265656e1a0864697361626c65642001"            // 89 auto_screen
      "ca051e0a1161707064656c65676174655f70726f78791a07656e61626c65642001"  // 89 appdelegate_proxy
      "ca051b0a0d6f646d315f73735f636f756e741a0864697361626c65642001";       // 89 odm1_ss_count
  EXPECT_EQ(Hex(built->batch->SerializeAsString()), want);
}

// The reserve sets the split boundary: 65,536 - 73 = 65,463, the largest running size that the
// split cases below still expect in one bundle.
TEST(Build, SizeReserveFromARealMessage) { EXPECT_EQ(sizeReserve(), 73u); }

// With timestamps from 1000 to 6000 the event encodes to 6 bytes: 3 for the name and 3 for the
// time. Even 500 of these stay far below the size limit, so cases built from them split by count
// or version alone.
Record Small(std::uint64_t props, std::int64_t ts) {
  Record r{.props = props};
  r.event.set_name("e");
  r.event.set_timestamp_millis(ts);
  return r;
}

// An event whose encoding is exactly `size` bytes.
Event EventOfSize(std::size_t size, std::int64_t ts) {
  Event e;
  e.set_name("big");
  e.set_timestamp_millis(ts);
  auto* p = e.add_param();
  p->set_name("blob");
  // Grows the text one byte at a time from just under the target, because the length prefixes also
  // count and depend on the length. For 70,000 it starts at 69,936 and stops at 69,978, leaving 22
  // bytes for the rest. A prefix that grew by a byte at the wrong point could step over the
  // target, which the check after the loop would report.
  for (std::size_t len = size > 64 ? size - 64 : 0;; ++len) {
    p->set_string_value(std::string(len, 'x'));
    if (e.ByteSizeLong() >= size) break;
  }
  EXPECT_EQ(e.ByteSizeLong(), size);
  return e;
}

// The property's value is the version itself, so a finished bundle shows which snapshot it was
// given.
std::vector<Prop> PropsOf(std::uint64_t version) {
  return {{.name = "version", .integer = static_cast<std::int64_t>(version), .set_ms = 1}};
}

// Records of one version whose running size in one bundle is `size` in all.
std::vector<Record> FillTo(std::size_t size) {
  // The running size starts from a bundle that has its properties and fixed fields but no events
  // yet.
  const std::size_t base = newBundle(PropsOf(1), GoldenMeta()).ByteSizeLong();
  std::vector<Record> out{Small(1, 1000)};
  // An event counts as its own encoding plus a flat 3 bytes, whatever its tag and length prefix
  // really take. The small event is therefore 6 + 3 = 9, and the second event is sized to use up
  // exactly what remains.
  const std::size_t first = out[0].event.ByteSizeLong() + 3;
  out.push_back(Record{.event = EventOfSize(size - base - first - 3, 2000), .props = 1});
  return out;
}

std::vector<Record> Versions(std::initializer_list<std::uint64_t> versions) {
  std::vector<Record> out;
  std::int64_t ts = 1000;
  // Timestamps rise by one per record, so the start and end checks can tell neighbouring records
  // apart.
  for (std::uint64_t v : versions) out.push_back(Small(v, ts++));
  return out;
}

std::vector<Record> Many(std::size_t n, std::uint64_t version) {
  std::vector<Record> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Small(version, 1000 + static_cast<std::int64_t>(i)));
  return out;
}

// Versions run 1, 2, 1, 2 and so on. No two neighbours share one, so each record needs a bundle of
// its own, and eleven records go one past the limit of ten bundles.
std::vector<Record> Alternating(std::size_t n) {
  std::vector<Record> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Small(1 + i % 2, 1000 + static_cast<std::int64_t>(i)));
  return out;
}

// An empty want_events means that no batch is expected, unless fail_version is set, in which case
// Build has to fail and the list is not looked at.
struct BuildCase {
  const char* name;
  std::vector<Record> records;
  std::vector<int> want_events;  // per bundle
  std::uint64_t fail_version = 0;  // props fails for this version when not 0
};

TEST(Build, Split) {
  // Larger than the 65,463 boundary by itself, so it can share a bundle with neither neighbour. It
  // is still sent, and the small record after it opens a third bundle.
  Record huge{.event = EventOfSize(70'000, 2000), .props = 1};
  // A bundle ends at 500 events, at a change of version or at the size boundary. A version that
  // returns later does not rejoin its earlier bundle: 3, 3, 4, 3 gives 2, 1, 1, which keeps the
  // record order. In the failing case the bundle for version 1 could be built, yet the error for
  // version 2 fails the whole call.
  const BuildCase cases[] = {
      {.name = "501 records of one version", .records = Many(501, 1), .want_events = {500, 1}},
      {.name = "versions 3, 3, 4, 3", .records = Versions({3, 3, 4, 3}), .want_events = {2, 1, 1}},
      {.name = "eleven bundles' worth", .records = Alternating(11), .want_events = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {.name = "5,001 records give ten full bundles", .records = Many(5'001, 1),
       .want_events = {500, 500, 500, 500, 500, 500, 500, 500, 500, 500}},
      {.name = "a 70,000-byte event travels alone",
       .records = {Small(1, 1000), huge, Small(1, 3000)},
       .want_events = {1, 1, 1}},
      {.name = "running size exactly 65,463", .records = FillTo(65'463), .want_events = {2}},
      {.name = "one byte over", .records = FillTo(65'464), .want_events = {1, 1}},
      {.name = "no records", .records = {}, .want_events = {}},
      {.name = "props fails for a later bundle", .records = Versions({1, 1, 2}), .fail_version = 2},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Counters start{.seq = 41, .delivery = 7};
    auto built = Build(
        c.records,
        [&](std::uint64_t v) -> Result<std::optional<std::vector<Prop>>> {
          // The cases use versions from 1 up, so the default fail_version of 0 never matches.
          if (v == c.fail_version) return Error::New("snapshot unreadable");
          return std::optional(PropsOf(v));
        },
        start, 99'000, GoldenMeta());
    if (c.fail_version != 0) {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().text(), "snapshot unreadable");
      continue;
    }
    ASSERT_TRUE(built.ok()) << built.error().text();
    if (c.want_events.empty()) {
      EXPECT_FALSE(built->batch.has_value());
      EXPECT_EQ(built->taken, 0u);
      // With no records the counters come back untouched: an empty upload uses up no sequence or
      // delivery number.
      EXPECT_EQ(built->next, start);
      continue;
    }
    ASSERT_TRUE(built->batch.has_value());
    const auto& batch = *built->batch;
    std::vector<int> got;
    // Index of the first record of the bundle being checked. For versions 3, 3, 4, 3 it is 0, then
    // 2, then 3.
    std::size_t taken = 0;
    for (int i = 0; i < batch.bundle_size(); ++i) {
      const auto& b = batch.bundle(i);
      got.push_back(b.event_size());
      // Each bundle carries the snapshot of its own events' version.
      ASSERT_EQ(b.user_property_size(), 1);
      EXPECT_EQ(static_cast<std::uint64_t>(b.user_property(0).int_value()), c.records[taken].props);
      EXPECT_EQ(b.start_timestamp_millis(), c.records[taken].event.timestamp_millis());
      // Moved on between the two time checks: before it, the index names the bundle's first
      // record, and after it, taken - 1 names the last.
      taken += static_cast<std::size_t>(b.event_size());
      EXPECT_EQ(b.end_timestamp_millis(), c.records[taken - 1].event.timestamp_millis());
      EXPECT_EQ(b.upload_timestamp_millis(), 99'000);
      EXPECT_EQ(b.bundle_sequential_index(), 41 + i);
      EXPECT_EQ(b.delivery_index(), 7 + i);
      // The first bundle ever has no previous bundle; later ones name the one before.
      EXPECT_EQ(b.has_previous_bundle_start_timestamp_millis(), i > 0);
      EXPECT_EQ(b.has_previous_bundle_end_timestamp_millis(), i > 0);
      if (i > 0) {
        EXPECT_EQ(b.previous_bundle_start_timestamp_millis(), batch.bundle(i - 1).start_timestamp_millis());
        EXPECT_EQ(b.previous_bundle_end_timestamp_millis(), batch.bundle(i - 1).end_timestamp_millis());
      }
      // Within 64 KiB unless a single event is larger on its own.
      if (b.event_size() > 1) {
        EXPECT_LE(b.ByteSizeLong(), 65'536u);
      }
    }
    EXPECT_EQ(got, c.want_events);
    // When the bundle limit is reached, this is less than the input: 5,000 of 5,001 records, with
    // the last one left for a later upload.
    EXPECT_EQ(built->taken, taken);
    const auto& last = batch.bundle(batch.bundle_size() - 1);
    // Both counters advance once per bundle, not once per upload or per record: 501 records make
    // two bundles, so seq ends at 43 and delivery at 9.
    EXPECT_EQ(built->next, (Counters{.seq = 41 + batch.bundle_size(),
                                     .delivery = 7 + batch.bundle_size(),
                                     .prev_start_ms = last.start_timestamp_millis(),
                                     .prev_end_ms = last.end_timestamp_millis()}));
  }
}

// The first bundle of a batch has no earlier bundle beside it, so its previous times have to come
// from the counters passed in. The callback returns no snapshot, which is different from an error:
// the bundle is still built.
TEST(Build, ContinuesFromThePreviousUpload) {
  const std::vector<Record> records = Versions({1});
  auto built = Build(
      records, [](std::uint64_t) -> Result<std::optional<std::vector<Prop>>> { return std::nullopt; },
      Counters{.seq = 3, .delivery = 4, .prev_start_ms = 500, .prev_end_ms = 600}, 2000, GoldenMeta());
  ASSERT_TRUE(built.ok());
  const auto& b = built->batch->bundle(0);
  EXPECT_EQ(b.previous_bundle_start_timestamp_millis(), 500);
  EXPECT_EQ(b.previous_bundle_end_timestamp_millis(), 600);
  EXPECT_EQ(b.user_property_size(), 0);  // no snapshot: no properties
}

// The number is the text before the first dot, with one optional sign; anything else in it gives
// 0. Values outside the signed 64-bit range are clamped to its nearest end. 12345678901234567890
// still fits an unsigned 64-bit integer and is clamped by comparison, while the 30-digit input
// overflows even that, yet gives 0 because of its trailing letter.
TEST(Major, Table) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* input;
    std::int64_t want;
  } cases[] = {
      {"1.0.9", 1},
      {"2024.1", 2024},
      {"beta", 0},
      {"2b", 0},
      {"", 0},
      {".5", 0},
      {"+7", 7},
      {"-3", -3},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {" 1", 0},
      {"12345678901234567890", kMax},
      {"-12345678901234567890", kMin},
      {"9223372036854775807.1", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", kMax},
      {"123456789012345678901234567890x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(major(c.input), c.want) << '"' << c.input << '"';
  }
}

}  // namespace
}  // namespace norvale::msdk::bundle
