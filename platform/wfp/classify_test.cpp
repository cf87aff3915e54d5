// The engine's arbitration: the highest matching weight decides, equal weights
// in the order added, no match permits, and a condition the engine cannot read
// matches nothing.
#include "platform/wfp/classify.h"

#include <gtest/gtest.h>

#include "platform/wfp/records.h"

namespace norvale::platform::wfp {
namespace {

// Runs a table of flows through Classify against one fixed set of filters and checks both the
// verdict and the deciding filter. The number given to each filter becomes the first field of its
// key, which is how a case names the filter it expects. All filters are built for the IPv4 layers.
StoredFilter Filter(std::uint8_t n, Direction d, std::uint64_t weight, std::uint32_t action,
                    std::vector<StoredCondition> conds = {}) {
  return {.key = {n, 0, 0, {}}, .layer = LayerOf(d, false), .weight = weight, .conditions = std::move(conds),
          .action = action};
}

StoredCondition Port(const Guid& field, std::uint16_t port) {
  return {.field = field, .match = FWP_MATCH_EQUAL, .type = FWP_UINT16, .number = port};
}

TEST(Classify, Arbitration) {
  ObjectSet set;
  // Filters 2 and 4 have equal weight and the same condition but opposite actions, so only their
  // order separates them. Filter 5 has the highest weight and a field Classify does not know; if
  // that counted as a match, it would decide every IPv4 connect case.
  set.filters = {
      Filter(1, Direction::kConnect, 1, FWP_ACTION_BLOCK),
      Filter(2, Direction::kConnect, 100, FWP_ACTION_BLOCK, {Port(FWPM_CONDITION_IP_REMOTE_PORT, 53)}),
      Filter(3, Direction::kConnect, 500, FWP_ACTION_PERMIT,
             {{.field = FWPM_CONDITION_IP_LOCAL_INTERFACE, .type = FWP_UINT64, .number = 77}}),
      Filter(4, Direction::kConnect, 100, FWP_ACTION_PERMIT, {Port(FWPM_CONDITION_IP_REMOTE_PORT, 53)}),
      Filter(5, Direction::kConnect, 900, FWP_ACTION_PERMIT,
             {{.field = {0xdead, 0, 0, {}}, .type = FWP_UINT32, .number = 1}}),
      Filter(6, Direction::kAccept, 600, FWP_ACTION_PERMIT,
             {{.field = FWPM_CONDITION_ALE_APP_ID, .type = FWP_BYTE_BLOB_TYPE, .bytes = std::string("/p\0", 3)},
              {.field = FWPM_CONDITION_ALE_USER_ID, .type = FWP_SECURITY_DESCRIPTOR_TYPE, .bytes = "sd"}}),
  };
  struct Case {
    std::string name;
    Flow flow;
    Verdict want;
    std::optional<std::uint8_t> by;
  };
  // For interface 77 and port 53, filter 5 fails and filter 3 at weight 500 permits before filter
  // 2 at 100 is reached. With protocol 1 the port conditions fail, leaving catch-all 1. The accept
  // case has a nonzero uid to show that the owner is not compared there.
  const Case cases[] = {
      {.name = "catch-all", .flow = {.interface_luid = 5, .remote_port = 80}, .want = Verdict::kBlock, .by = 1},
      {.name = "tunnel beats dns", .flow = {.interface_luid = 77, .remote_port = 53}, .want = Verdict::kPermit, .by = 3},
      {.name = "equal weights: first added", .flow = {.protocol = 17, .remote_port = 53}, .want = Verdict::kBlock, .by = 2},
      {.name = "ports only for tcp and udp", .flow = {.protocol = 1, .remote_port = 53}, .want = Verdict::kBlock, .by = 1},
      {.name = "other family: no match permits", .flow = {.ipv6 = true}, .want = Verdict::kPermit},
      {.name = "accept: program group alone", .flow = {.direction = Direction::kAccept, .uid = 65534,
                                                       .app_identity = std::string("/p\0", 3)},
       .want = Verdict::kPermit, .by = 6},
      {.name = "accept: no program", .flow = {.direction = Direction::kAccept}, .want = Verdict::kPermit},
  };
  for (const auto& c : cases) {
    auto d = Classify(set, c.flow);
    EXPECT_EQ(d.verdict, c.want) << c.name;
    // An empty expectation means that no filter may decide, which tells a default permit from a
    // filter's permit.
    EXPECT_EQ(d.filter.has_value(), c.by.has_value()) << c.name;
    if (c.by && d.filter) {
      EXPECT_EQ(d.filter->Data1, *c.by) << c.name;
    }
  }
}

}  // namespace
}  // namespace norvale::platform::wfp
