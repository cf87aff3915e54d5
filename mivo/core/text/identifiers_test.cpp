/*
 * Pins how 16 raw bytes become a lowercase UUID text and which texts the event ID check accepts,
 * down to the exact failure words. The generator's output is also fed to the validator, so the two
 * have to agree.
 */
#include <gtest/gtest.h>

#include <array>

#include "mivo/core/text/identifiers.h"

namespace mivo {
namespace {

// Ones and zeros show the forced bits from both sides: FF turns into 4f and bf, while 00 turns
// into 40 and 80.
TEST(Identifiers, UuidV4SetsVersionAndVariant) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(uuid_v4_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> zeros{};
  const std::string id = uuid_v4_from_bytes(zeros);
  EXPECT_EQ(id, "00000000-0000-4000-8000-000000000000");
  EXPECT_TRUE(validate_event_id(id).ok());
}

TEST(Identifiers, EventId) {
  EXPECT_EQ(*validate_event_id("0f8fad5b-d9cb-469f-a165-70867728950e"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  for (const std::string_view bad : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950",
                                     "0f8fad5bd9cb-469f-a165-70867728950e-", "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
    const Checked<std::string> got = validate_event_id(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.failure().text(), "event ID must be a canonical lowercase UUID");
  }
  // Well-formed texts with version digit 0 or 6, just outside 1..5, get the version message
  // instead.
  for (const std::string_view bad : {"0f8fad5b-d9cb-069f-a165-70867728950e", "0f8fad5b-d9cb-669f-a165-70867728950e"}) {
    const Checked<std::string> got = validate_event_id(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.failure().text(), "event ID UUID version must be 1..5");
  }
}

}  // namespace
}  // namespace mivo
