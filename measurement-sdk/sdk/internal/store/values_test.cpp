/*
 * Pins down the JSON text of the stored state and the way stored values are read back. The golden
 * test compares exact strings for a default and a fully set State, so a change to a member's name,
 * order or omission fails here. The second test plants raw JSON in a closed queue file, opens the
 * file through the store and checks that bad values come back as ErrDamaged from the transaction's
 * readers.
 */
#include "measurement-sdk/sdk/internal/store/values.h"

#include <gtest/gtest.h>

#include "measurement-sdk/sdk/internal/store/damaged.h"
#include "measurement-sdk/sdk/internal/store/store_test_fixture.h"

namespace norvale::msdk::store {
namespace {

using testing::PutRaw;
using testing::TempDir;

// The two version strings and retry_pending are missing because they are left out at their
// defaults; props is written as null while it was never set.
const std::string kDefaultState =
    R"({"session":{"live":false,"id":0,"no":0,"last_activity_ms":0,"lte":0,"se":0},"props":null,)"
    R"("props_version":0,"last_event_ms":{},"seq":1,"delivery":1,"prev_start_ms":0,"prev_end_ms":0,)"
    R"("config_version":0,"config_fetched_ms":0,"config_attempt_ms":0,"last_attempt_ms":0,)"
    R"("last_success_ms":0,"backoff_level":0,"backoff_until_ms":0,"collection_disabled":false,"counts":{}})";

// Sets every member to something other than its default, so that one lost in writing or reading
// breaks the round trip.
State FullState() {
  State s;
  s.session = {.live = true, .id = 1700000000, .no = 3, .last_activity_ms = 1700000000123, .lte = 40, .se = 9};
  s.props = std::vector<Prop>{{.name = "_sid", .integer = INT64_MIN, .set_ms = 5},
                              {.name = "plan", .str = "pro", .set_ms = 6}};
  s.props_version = UINT64_MAX;
  // Given out of order; the map sorts by byte value, so "_s" is written before "a" and "z". The
  // number is 2 to the power 53 plus 1, which a double cannot hold, so a detour through floating
  // point would show.
  s.last_event_ms = {{"z", 1}, {"_s", 2}, {"a", 9007199254740993}};
  s.seq = INT64_MAX;
  s.delivery = 8;
  s.prev_start_ms = -1;
  s.prev_end_ms = 2;
  s.config_version = -1;
  s.config_fetched_ms = 3;
  s.config_attempt_ms = 4;
  s.last_attempt_ms = 5;
  s.last_success_ms = 6;
  s.backoff_level = 2;
  s.backoff_until_ms = 7;
  s.last_app_version = "2.5.1";
  s.last_os_version = "10.0";
  s.collection_disabled = true;
  s.retry_pending = true;
  s.counts = {{"store_reset", 1}};
  return s;
}

TEST(QueueValues, GoldenState) {
  EXPECT_EQ(json::Write(State{}), kDefaultState);
  EXPECT_EQ(json::Write(FullState()),
            R"({"session":{"live":true,"id":1700000000,"no":3,"last_activity_ms":1700000000123,"lte":40,"se":9},)"
            R"("props":[{"n":"_sid","i":-9223372036854775808,"t":5},{"n":"plan","s":"pro","t":6}],)"
            R"("props_version":18446744073709551615,"last_event_ms":{"_s":2,"a":9007199254740993,"z":1},)"
            R"("seq":9223372036854775807,"delivery":8,"prev_start_ms":-1,"prev_end_ms":2,"config_version":-1,)"
            R"("config_fetched_ms":3,"config_attempt_ms":4,"last_attempt_ms":5,"last_success_ms":6,)"
            R"("backoff_level":2,"backoff_until_ms":7,"last_app_version":"2.5.1","last_os_version":"10.0",)"
            R"("collection_disabled":true,"retry_pending":true,"counts":{"store_reset":1}})");
  State back;
  ASSERT_FALSE(json::Read(json::Write(FullState()), back));
  EXPECT_EQ(back, FullState());
}

TEST(QueueValues, ReadThroughTheStore) {
  TempDir dir;
  FakeClock clock;
  const struct {
    const char* name;
    std::string bucket, key, value;
    std::string want_err;  // empty: reads
  } cases[] = {
      {.name = "state over the defaults, null maps empty, unknown members ignored",
       .bucket = "meta", .key = "state",
       .value = R"({"seq":7,"last_event_ms":null,"counts":null,"later":[1],"props_version":18446744073709551615})"},
      {.name = "state member of the wrong type", .bucket = "meta", .key = "state", .value = R"({"seq":"7"})",
       .want_err = "store: the queue file is damaged: state: "},
      {.name = "state props_version negative", .bucket = "meta", .key = "state", .value = R"({"props_version":-1})",
       .want_err = "store: the queue file is damaged: state: "},
      {.name = "snapshot not a list", .bucket = "snapshots", .key = keyOf(5), .value = R"({"n":"x"})",
       .want_err = "store: the queue file is damaged: snapshot 5: "},
      {.name = "inflight seqs not numbers", .bucket = "meta", .key = "inflight", .value = R"({"seqs":["1"]})",
       .want_err = "store: the queue file is damaged: inflight: "},
      {.name = "inflight not JSON", .bucket = "meta", .key = "inflight", .value = "\x01secret",
       .want_err = "store: the queue file is damaged: inflight: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new file, so a value planted by the one before cannot affect it.
    std::filesystem::remove(dir.File("queue.db"));
    {
      // Creates the file with its buckets. The scope then destroys the store, because PutRaw opens
      // the same file directly and needs it closed.
      auto opened = Store::Open(dir.path(), 1, {.clock = &clock});
      ASSERT_TRUE(opened.ok());
    }
    PutRaw(dir.path(), c.bucket, c.key, c.value);
    auto opened = Store::Open(dir.path(), 1, {.clock = &clock});
    // The open succeeds even with a bad value planted; the error appears only when a reader
    // decodes that value.
    ASSERT_TRUE(opened.ok());
    Error err = opened->store->Update([&](Tx& tx) -> Error {
      // The key picks the reader; what is neither "state" nor "inflight" is the snapshot of
      // version 5.
      if (c.key == "state") {
        auto s = tx.State();
        if (!s.ok()) return s.error();
        EXPECT_EQ(s->seq, 7);
        EXPECT_EQ(s->delivery, 1);  // kept from the defaults
        EXPECT_TRUE(s->last_event_ms.empty());
        EXPECT_EQ(s->props_version, UINT64_MAX);
        return {};
      }
      if (c.key == "inflight") return tx.Inflight().error();
      return tx.Snapshot(5).error();
    });
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    EXPECT_TRUE(Is(err, ErrDamaged));
    // A match at position 0 means the text starts with the wanted prefix; what the JSON reader
    // adds after it is left open.
    EXPECT_EQ(err.text().rfind(c.want_err, 0), 0u) << err.text();
    EXPECT_EQ(err.text().find("secret"), std::string::npos);  // never the file's bytes
  }
}

}  // namespace
}  // namespace norvale::msdk::store
