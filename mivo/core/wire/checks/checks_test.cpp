/*
 * Exercises the installation ID rule, the P-256 scalar range and the rules for pending route
 * deliveries at their limits. Small builders make valid values by default, so that a case changes
 * just the part under test. Where an input breaks two rules at once, the expected sentence pins
 * which of them is reported.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "mivo/core/wire/checks/installation_id.h"
#include "mivo/core/wire/checks/p256.h"
#include "mivo/core/wire/checks/safe_route.h"

namespace mivo {
namespace {

const std::string kHex32 = "0123456789abcdef0123456789abcdef";
// A valid delivery ID: the prefix and 64 lower-case hex digits, 68 characters in all.
const std::string kRte = "rte_" + kHex32 + kHex32;

TEST(InstallationId, Table) {
  struct Case {
    std::string name;
    std::string input;
    bool want;
  };
  // Lengths of 31 and 33 digits enclose the one accepted length, and the upper-case row has the
  // right length, so that only the case of its letters can refuse it.
  const Case cases[] = {
      {.name = "lower hex", .input = "ins_" + kHex32, .want = true},
      {.name = "upper hex", .input = "ins_0123456789ABCDEF0123456789abcdef", .want = false},
      {.name = "31 digits", .input = "ins_" + kHex32.substr(1), .want = false},
      {.name = "33 digits", .input = "ins_" + kHex32 + "0", .want = false},
      {.name = "other prefix", .input = "inx_" + kHex32, .want = false},
      {.name = "empty", .input = "", .want = false},
  };
  for (const Case& c : cases) {
    const Checked<std::string> got = check_installation_id(c.input);
    EXPECT_EQ(got.ok(), c.want) << c.name;
    if (got) {
      // The accepted ID must come back unchanged, not normalised.
      EXPECT_EQ(*got, c.input);
    } else {
      EXPECT_EQ(got.failure().text(), "installation ID must be ins_ and 32 lowercase hex digits");
    }
  }
}

// Subtracts one from a big-endian number. A byte that was 0 wraps to 0xff and the borrow moves on
// to the byte before it; the first nonzero byte ends the loop. The group order ends in 0x51, so
// only that byte changes, to 0x50. Zero would wrap to all 0xff.
std::array<std::uint8_t, 32> minus_one(std::array<std::uint8_t, 32> v) {
  // The decrement sits in the condition, so index 0 is still visited and the unsigned counter is
  // not used after it wraps.
  for (std::size_t i = 32; i-- > 0;) {
    if (v[i]-- != 0) break;
  }
  return v;
}

// Tests both ends of 1 <= v < n: 0 and n fail, while 1 and n - 1 pass.
TEST(P256, ScalarRange) {
  const std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> one{};
  one[31] = 1;
  std::array<std::uint8_t, 32> all_ff;
  all_ff.fill(0xff);
  EXPECT_FALSE(p256_scalar_in_range(zero));
  EXPECT_TRUE(p256_scalar_in_range(one));
  EXPECT_TRUE(p256_scalar_in_range(minus_one(kP256Order)));
  EXPECT_FALSE(p256_scalar_in_range(kP256Order));
  EXPECT_FALSE(p256_scalar_in_range(all_ff));
}

TEST(P256, SignatureScalars) {
  std::array<std::uint8_t, 64> sig{};
  // The last byte of each big-endian half is its lowest, so this makes r = 1 and s = 7.
  sig[31] = 1;
  sig[63] = 7;
  const Checked<Es256SignatureBytes> ok = es256_check_signature(sig);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, sig);
  std::array<std::uint8_t, 64> bad_s = sig;
  // Overwrites only the s half with n, leaving r valid, so the failure must come from the check of
  // the second scalar.
  std::copy(kP256Order.begin(), kP256Order.end(), bad_s.begin() + 32);
  EXPECT_EQ(failure_text(es256_check_signature(bad_s)), "ES256 scalar is outside the P-256 range");
  std::array<std::uint8_t, 64> zero_r = sig;
  // Now r is 0 and s is still 7, which covers the first scalar in the same way.
  zero_r[31] = 0;
  EXPECT_EQ(failure_text(es256_check_signature(zero_r)), "ES256 scalar is outside the P-256 range");
}

// With no arguments this gives a delivery that passes the rules; the default name uses a hyphen, a
// digit, a dot and an underscore after its first letter.
SafeRouteDelivery route(std::string id = kRte, std::string name = "route-1.a_b", TextMap parameters = {}) {
  return {.delivery_id = std::move(id), .name = std::move(name), .parameters = std::move(parameters)};
}

// Makes count parameters named p0, p1 and so on. A nonempty extra_name adds one more, so 16 and
// "Bad" give 17 entries.
TextMap numbered_parameters(int count, const std::string& extra_name = "") {
  TextMap m;
  for (int i = 0; i < count; ++i) m["p" + std::to_string(i)] = "v";
  if (!extra_name.empty()) m[extra_name] = "v";
  return m;
}

TEST(SafeRoute, RulesInOrder) {
  struct Case {
    std::string name;
    SafeRouteDelivery input;
    std::string_view want;  // empty: passes
  };
  // Rows near a limit come in pairs: 64 and 65 characters for the name, 16 and 17 parameters, 256
  // and 257 bytes for a value. substr(0, 67) keeps the prefix and 63 digits. The row with 17
  // parameters also has a bad name, which shows that the count is judged before the names. In the
  // last row "B" precedes "a" in byte order (0x42 before 0x61), so its bad name is reported and
  // not the bad value under "a".
  const Case cases[] = {
      {.name = "valid", .input = route(), .want = ""},
      {.name = "one letter", .input = route(kRte, "a"), .want = ""},
      {.name = "id upper hex", .input = route("rte_" + std::string(64, 'A')), .want = "safe route delivery ID is invalid"},
      {.name = "id 63 digits", .input = route(kRte.substr(0, 67)), .want = "safe route delivery ID is invalid"},
      {.name = "id 65 digits", .input = route(kRte + "0"), .want = "safe route delivery ID is invalid"},
      {.name = "name upper", .input = route(kRte, "Route"), .want = "safe route name is invalid"},
      {.name = "name digit first", .input = route(kRte, "1a"), .want = "safe route name is invalid"},
      {.name = "name dot first", .input = route(kRte, ".a"), .want = "safe route name is invalid"},
      {.name = "name empty", .input = route(kRte, ""), .want = "safe route name is invalid"},
      {.name = "name 64", .input = route(kRte, std::string(64, 'a')), .want = ""},
      {.name = "name 65", .input = route(kRte, std::string(65, 'a')), .want = "safe route name is invalid"},
      {.name = "16 parameters", .input = route(kRte, "a", numbered_parameters(16)), .want = ""},
      {.name = "17 with a bad name",
       .input = route(kRte, "a", numbered_parameters(16, "Bad")),
       .want = "safe route parameter limit exceeded"},
      {.name = "parameter name", .input = route(kRte, "a", {{"Bad", "v"}}), .want = "safe route parameter name is invalid"},
      {.name = "empty value", .input = route(kRte, "a", {{"k", ""}}), .want = ""},
      {.name = "value 256", .input = route(kRte, "a", {{"k", std::string(256, 'x')}}), .want = ""},
      {.name = "value 257",
       .input = route(kRte, "a", {{"k", std::string(257, 'x')}}),
       .want = "safe route parameter value is invalid"},
      {.name = "leading space", .input = route(kRte, "a", {{"k", " x"}}), .want = "safe route parameter value is invalid"},
      {.name = "trailing space", .input = route(kRte, "a", {{"k", "x "}}), .want = "safe route parameter value is invalid"},
      {.name = "control", .input = route(kRte, "a", {{"k", "a\x01z"}}), .want = "safe route parameter value is invalid"},
      {.name = "first bad parameter decides",
       .input = route(kRte, "a", {{"a", " x"}, {"B", "v"}}),
       .want = "safe route parameter name is invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_text(check_safe_route(c.input)), c.want) << c.name;
}

// Makes a distinct valid ID for each n in 0..65535: 60 zeros and four hex digits, so rte(63) ends
// in 003f. The buffer has room for these digits and the terminating null.
std::string rte(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", n);
  return "rte_" + std::string(60, '0') + buf;
}

TEST(SafeRoute, PendingList) {
  std::vector<SafeRouteDelivery> list;
  // 64 deliveries with different IDs are the largest list that passes.
  for (int i = 0; i < 64; ++i) list.push_back(route(rte(i)));
  EXPECT_TRUE(check_pending_safe_routes(list).ok());

  std::vector<SafeRouteDelivery> too_many = list;
  // The 65th entry also repeats the first ID, so this pins that the count is judged before
  // duplicates.
  too_many.push_back(route(rte(0)));
  EXPECT_EQ(failure_text(check_pending_safe_routes(too_many)), "too many pending safe routes");

  std::vector<SafeRouteDelivery> duplicate = list;
  // Index 1 now repeats the ID of index 0, and index 5 has a bad name; the duplicate must be the
  // one reported.
  duplicate[1].delivery_id = rte(0);
  duplicate[5].name = "Bad";
  EXPECT_EQ(failure_text(check_pending_safe_routes(duplicate)), "duplicate pending safe route");

  std::vector<SafeRouteDelivery> bad_name = list;
  // The same bad name without a duplicate ID, which shows that the entries themselves are checked
  // too.
  bad_name[5].name = "Bad";
  EXPECT_EQ(failure_text(check_pending_safe_routes(bad_name)), "safe route name is invalid");
}

// The delivery ID decides whether an entry is already known, and the remaining members decide
// between already_pending and conflict. Only added may change the list.
TEST(SafeRoute, AddOutcomes) {
  std::vector<SafeRouteDelivery> list{route(rte(1), "a", {{"k", "v"}})};
  EXPECT_EQ(add_pending_safe_route(list, route(rte(1), "a", {{"k", "v"}})), AddSafeRouteOutcome::already_pending);
  EXPECT_EQ(add_pending_safe_route(list, route(rte(1), "b", {{"k", "v"}})), AddSafeRouteOutcome::conflict);
  EXPECT_EQ(add_pending_safe_route(list, route(rte(1), "a", {{"k", "w"}})), AddSafeRouteOutcome::conflict);
  // One repeat and two conflicts have left the list as it was.
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(add_pending_safe_route(list, route(rte(2))), AddSafeRouteOutcome::added);
  EXPECT_EQ(list.back().delivery_id, rte(2));

  std::vector<SafeRouteDelivery> full;
  for (int i = 0; i < 64; ++i) full.push_back(route(rte(i)));
  const std::vector<SafeRouteDelivery> before = full;
  // rte(100) is new, since the list holds 0..63, so it meets the limit. rte(3) is known and must
  // be recognised even though the list is full, so a repeated delivery is not reported as an
  // overflow.
  EXPECT_EQ(add_pending_safe_route(full, route(rte(100))), AddSafeRouteOutcome::full);
  EXPECT_EQ(add_pending_safe_route(full, route(rte(3))), AddSafeRouteOutcome::already_pending);
  // Compares with the copy taken earlier, so neither outcome may have altered an entry.
  EXPECT_TRUE(safe_route_lists_equal(full, before));
  EXPECT_FALSE(safe_route_lists_equal(list, before));
}

}  // namespace
}  // namespace mivo
