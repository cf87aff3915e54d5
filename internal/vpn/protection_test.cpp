// The leak-protection filters: fixed identities, the descriptor, golden dumps
// of the committed set, and a failure injected at every filtering-engine call
// of a transaction. Runs in a network namespace of its own so that the table
// each commit writes can be compared too.
#include "internal/vpn/protection.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/vpn/filter_key.h"
#include "internal/vpn/protection_test_root.h"
#include "internal/vpn/security_descriptor.h"
#include "internal/vpn/wfp_error.h"
#include "platform/fs/atomic_file.h"
#include "platform/wfp/nft_projection.h"
#include "platform/wfp/object_set.h"
#include "platform/wfp/records.h"
#include "platform/wfp/transaction_lock.h"
#include "testing/netns/netns.h"

namespace norvale::vpn {
namespace {

namespace wfp = platform::wfp;

// ApplyProtection takes 0 to mean no tunnel, so this only has to be nonzero to bring in the two
// extra tunnel filters.
constexpr std::uint64_t kTunnelLuid = 0x0041000005000000;  // no such interface here

// Applying a set removes the old filters by key before adding new ones, so the keys must stay the
// same from build to build. A changed key would no longer match a filter that was committed under
// the old one.
TEST(FilterIdentities, FixedValues) {
  EXPECT_EQ(wfp::GuidText(filterKey(0)), "{D63F59E4-DB22-5171-793A-2CF0AB7CE6AA}");
  EXPECT_EQ(wfp::GuidText(filterKey(31)), "{EBB2A2F1-3C15-FFCA-15FB-31811119BF8C}");
  // Code 0 gives an empty Error, which tests as false. Other codes are printed in hex without
  // padding, so 5 becomes 0x5, and stay readable through PlatformCode.
  EXPECT_FALSE(wfpError("add filter", 0));
  EXPECT_EQ(wfpError("add filter", 0x80320009).text(), "add filter: WFP error 0x80320009");
  EXPECT_EQ(wfpError("open", 5).text(), "open: WFP error 0x5");
  EXPECT_EQ(wfpError("open", 5).PlatformCode(), 5u);
}

TEST(PrivilegedUserDescriptor, GoldenBytes) {
  auto sd = newPrivilegedUserSecurityDescriptor();
  ASSERT_TRUE(sd.ok()) << sd.error().text();
  // The sizes must agree with each other: an 8-byte list header plus entries of 20 and 24 bytes
  // makes the 52 in the header, and with the 20 bytes before the list the blob is 72.
  const std::vector<std::uint8_t> want = {
      0x01, 0x00, 0x04, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // revision, control 0x9004, owner, group
      0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,                          // SACL, DACL at 20
      0x02, 0x00, 0x34, 0x00, 0x02, 0x00, 0x00, 0x00,                          // ACL: revision 2, 52 bytes, 2 entries
      0x00, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00,                          // allow, 20 bytes, mask 0x1
      0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00,  // S-1-5-18
      0x00, 0x00, 0x18, 0x00, 0x01, 0x00, 0x00, 0x00,                          // allow, 24 bytes, mask 0x1
      0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00,  // S-1-5-32-
      0x20, 0x02, 0x00, 0x00,                                                  // 544
  };
  EXPECT_EQ(sd->Bytes(), want);
  EXPECT_EQ(sd->Blob()->Size, 72u);
  // A copy has to point its blob at its own bytes. If it kept the source's pointer, it would
  // dangle as soon as the source was destroyed.
  auto copy = *sd;
  EXPECT_EQ(copy.Blob()->Data, copy.Bytes().data());
}

// The converter accepts a narrow form and must refuse the rest instead of skipping what it does
// not understand, because a part silently dropped would yield a descriptor that grants something
// other than the text says.
TEST(PrivilegedUserDescriptor, ConverterRefusesOtherForms) {
  for (const char* sddl : {"", "D:(A;;0x1;;;SY)", "D:P", "D:P(D;;0x1;;;SY)", "D:P(A;;0x1;;;WD)", "D:P(A;;GA;;;SY)",
                           "D:P(A;OI;0x1;;;SY)", "D:P(A;;0x1;;;SY)x", "O:SYD:P(A;;0x1;;;SY)", "D:P(A;;0x1;;;SY"}) {
    EXPECT_FALSE(ConvertSddlToSecurityDescriptor(sddl).ok()) << sddl;
  }
  SetSddlConverterForTest([](std::string_view) -> Result<std::vector<std::uint8_t>> { return Error::New("bad"); });
  EXPECT_EQ(newPrivilegedUserSecurityDescriptor().error().text(), "build privileged user security descriptor: bad");
  // A conversion that succeeds with no bytes is an error as well, so an empty descriptor never
  // reaches a filter condition.
  SetSddlConverterForTest([](std::string_view) -> Result<std::vector<std::uint8_t>> { return std::vector<std::uint8_t>{}; });
  EXPECT_EQ(newPrivilegedUserSecurityDescriptor().error().text(),
            "build privileged user security descriptor: empty descriptor");
  // The converter hook outlives the test, so it has to be reset here. The checks above are
  // EXPECTs, which carry on after a failure and still reach this line.
  SetSddlConverterForTest(nullptr);
}

// An unknown layer falls through to its GUID text, so an unexpected one shows up as a difference
// in the golden file.
std::string LayerName(const wfp::Guid& g) {
  if (g == wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4) return "connect-v4";
  if (g == wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6) return "connect-v6";
  if (g == wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4) return "accept-v4";
  if (g == wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6) return "accept-v6";
  return wfp::GuidText(g);
}

std::string FieldName(const wfp::Guid& g) {
  if (g == wfp::FWPM_CONDITION_FLAGS) return "flags";
  if (g == wfp::FWPM_CONDITION_IP_LOCAL_INTERFACE) return "local-interface";
  if (g == wfp::FWPM_CONDITION_ALE_APP_ID) return "app-id";
  if (g == wfp::FWPM_CONDITION_ALE_USER_ID) return "user-id";
  if (g == wfp::FWPM_CONDITION_IP_REMOTE_PORT) return "remote-port";
  if (g == wfp::FWPM_CONDITION_IP_LOCAL_PORT) return "local-port";
  if (g == wfp::FWPM_CONDITION_IP_PROTOCOL) return "protocol";
  return wfp::GuidText(g);
}

// The committed set as text, the test's root written as "<root>".
std::string Dump(const wfp::ObjectSet& set, const std::string& root) {
  std::string out;
  for (const auto& s : set.sublayers)
    out += fmt::format("sublayer {} {:?} flags={} weight={:#x}\n", wfp::GuidText(s.key), s.name, s.flags, s.weight);
  // Filters are written in stored order without sorting, so a change in the order of adding them
  // also changes the dump.
  for (const auto& f : set.filters) {
    out += fmt::format("{} {:?} flags={} sublayer={} {} {} weight={}", wfp::GuidText(f.key), f.name, f.flags,
                       wfp::GuidText(f.sublayer), LayerName(f.layer),
                       f.action == wfp::FWP_ACTION_PERMIT ? "permit" : "block", f.weight);
    for (const auto& c : f.conditions) {
      out += fmt::format(" [{} match={} type={} ", FieldName(c.field), c.match, c.type);
      if (c.type == wfp::FWP_BYTE_BLOB_TYPE) {
        std::string text = c.bytes;
        // The root is a fresh temporary directory in each run, so its path has to be replaced
        // before the text can match a file kept on disk.
        if (auto at = text.find(root); at != std::string::npos) text.replace(at, root.size(), "<root>");
        out += fmt::format("{:?}", text);
      } else if (c.type == wfp::FWP_SECURITY_DESCRIPTOR_TYPE) {
        // Only the length is printed, since GoldenBytes already pins the content; a full
        // descriptor is 72 bytes.
        out += fmt::format("sd:{}", c.bytes.size());
      } else {
        out += fmt::format("{:#x}", c.number);
      }
      out += "]";
    }
    out += "\n";
  }
  return out;
}

class ProtectionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test commits a table outside
  // its own namespace. The member root_ is constructed earlier, so the platform root is already
  // set by then.
  void SetUp() override { ASSERT_FALSE(norvale::testing::netns::PrepareOwnNamespace()); }

  // A set that cannot be loaded reads as an empty one, so tests that expect emptiness also check
  // the sublayer count or the result of the call.
  wfp::ObjectSet Committed() const { return wfp::LoadObjectSet(root_.Root()).value_or({}); }
  std::string Table() const { return wfp::ListNftTable().value_or("no table"); }

  testing::ProtectionRoot root_;
};

TEST_F(ProtectionTest, GoldenSets) {
  struct Case {
    std::string name;
    std::uint64_t luid;
    bool openvpn;
    bool helper;
    std::size_t filters;
  };
  // The counts add up from 14 filters that are always there, plus 2 each for a tunnel, OpenVPN and
  // the helper: 14 + 2 + 2 + 2 = 20 in the first case.
  const Case cases[] = {
      {.name = "tunnel_openvpn_helper", .luid = kTunnelLuid, .openvpn = true, .helper = true, .filters = 20},
      {.name = "tunnel_openvpn", .luid = kTunnelLuid, .openvpn = true, .helper = false, .filters = 18},
      {.name = "tunnel_helper", .luid = kTunnelLuid, .openvpn = false, .helper = true, .filters = 18},
      {.name = "tunnel", .luid = kTunnelLuid, .openvpn = false, .helper = false, .filters = 16},
      {.name = "none_openvpn_helper", .luid = 0, .openvpn = true, .helper = true, .filters = 18},
      {.name = "none_openvpn", .luid = 0, .openvpn = true, .helper = false, .filters = 16},
      {.name = "none_helper", .luid = 0, .openvpn = false, .helper = true, .filters = 16},
      {.name = "none", .luid = 0, .openvpn = false, .helper = false, .filters = 14},
  };
  bool update = std::getenv("NORVALE_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files stay in place from one case to the next, so both programs are set each time, whether
    // present or absent.
    root_.SetPresent(root_.OpenVpn(), c.openvpn);
    root_.SetPresent(root_.Helper(), c.helper);
    // Each case is applied over the set of the case before it, so a filter that was not removed
    // would show in the count.
    ASSERT_FALSE(ApplyProtection(c.luid));
    auto set = Committed();
    EXPECT_EQ(set.filters.size(), c.filters);
    std::string path = std::string(NORVALE_VPN_TESTDATA) + "/protection/" + c.name + ".txt";
    std::string got = Dump(set, root_.Root());
    // The temporary stream closes at the end of this statement, so the read below sees the whole
    // new file. Without the variable, a missing golden file reads as empty and fails the
    // comparison.
    if (update) std::ofstream(path) << got;
    std::ifstream in(path);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str());
  }
}

TEST_F(ProtectionTest, ClearKeepsTheSublayerAndRemoveTakesItAway) {
  ASSERT_FALSE(ClearProtection());  // first on a fresh machine: makes the sublayer
  auto set = Committed();
  EXPECT_EQ(set.sublayers.size(), 1u);
  EXPECT_TRUE(set.filters.empty());
  ASSERT_FALSE(ApplyProtection(0));
  ASSERT_FALSE(ClearProtection());
  // Clearing twice shows that removing filters which are already gone is not an error.
  ASSERT_FALSE(ClearProtection());
  EXPECT_TRUE(Committed().filters.empty());
  EXPECT_EQ(Committed().sublayers.size(), 1u);
  ASSERT_FALSE(RemoveProtection());
  EXPECT_TRUE(Committed().sublayers.empty());
  EXPECT_FALSE(RemoveProtection()) << "an absent sublayer counts as removed";
}

// The counted calls of one ApplyProtection with every program present, named
// by the operation whose text a failure there gives.
std::vector<std::string> CallSteps(bool tunnel) {
  std::vector<std::string> steps = {"open", "begin", "add sublayer"};
  // Every key is removed on each apply, whether or not a filter with it exists, so this part does
  // not depend on the previous set.
  for (int i = 0; i < kFilterKeyCount; ++i) steps.push_back("remove filter");
  for (int i = 0; i < 6 + (tunnel ? 2 : 0); ++i) steps.push_back("add filter");
  // One identity lookup per program serves two filters. With a tunnel the filters come to 8 + 6 +
  // 6 = 20, the same as the largest golden case.
  for (int p = 0; p < 3; ++p) {
    steps.push_back("application identity");
    steps.push_back("add filter");
    steps.push_back("add filter");
  }
  for (int i = 0; i < 6; ++i) steps.push_back("add filter");
  steps.push_back("commit");
  return steps;
}

TEST_F(ProtectionTest, AFailureAtAnyCallLeavesThePreviousSetAndTable) {
  root_.SetPresent(root_.OpenVpn(), true);
  root_.SetPresent(root_.Helper(), true);
  auto steps = CallSteps(true);
  // With -1 the calls are counted and none fails. A positive n fails the nth call after this one,
  // and 0 turns injection off.
  wfp::SetFaultForTest(-1, 0);
  ASSERT_FALSE(ApplyProtection(kTunnelLuid));
  // This ties the list to the real number of calls, so the loop below reaches each of them and
  // none is left untested.
  ASSERT_EQ(wfp::CallsForTest(), static_cast<int>(steps.size()));
  // The baseline is the set without a tunnel, 18 filters against the 20 attempted below, so a
  // partly committed attempt could not pass for the old set.
  ASSERT_FALSE(ApplyProtection(0));
  const auto again = Committed();
  const std::string table = Table();
  // Without this check, two failed listings would compare equal and the table checks would prove
  // nothing.
  ASSERT_NE(table, "no table");

  for (std::size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(fmt::format("call {} ({})", n, steps[n - 1]));
    wfp::SetFaultForTest(static_cast<int>(n), 0x80320042);
    Error err = ApplyProtection(kTunnelLuid);
    wfp::SetFaultForTest(0, 0);
    EXPECT_EQ(err.text(), steps[n - 1] + ": WFP error 0x80320042");
    EXPECT_EQ(Dump(Committed(), root_.Root()), Dump(again, root_.Root()));
    // A rewrite with the same content would pass the dump comparison, but not this one.
    EXPECT_EQ(Committed().generation, again.generation);
    EXPECT_EQ(Table(), table);
    // An early return must still free the identity blobs, close the session and release the lock,
    // at whichever call it happens.
    EXPECT_EQ(wfp::OutstandingBlobsForTest(), 0);
    EXPECT_EQ(wfp::OpenSessionsForTest(), 0);
    EXPECT_TRUE(wfp::TransactionLockFree(root_.Root()));
  }
  // The store's own write failing at commit is a commit failure too.
  platform::SetAtomicFaultHookForTest([](platform::AtomicStep step) {
    return step == platform::AtomicStep::kRename ? Error::New("disk full") : Error();
  });
  Error err = ApplyProtection(kTunnelLuid);
  platform::SetAtomicFaultHookForTest(nullptr);
  EXPECT_EQ(err.text(), fmt::format("commit: WFP error 0x{:x}", wfp::ERROR_WRITE_FAULT));
  EXPECT_EQ(Dump(Committed(), root_.Root()), Dump(again, root_.Root()));
  EXPECT_EQ(Table(), table);
  EXPECT_TRUE(wfp::TransactionLockFree(root_.Root()));
}

TEST_F(ProtectionTest, FailureBeforeAnythingIsOpened) {
  SetSddlConverterForTest([](std::string_view) -> Result<std::vector<std::uint8_t>> { return Error::New("no"); });
  wfp::SetFaultForTest(-1, 0);
  EXPECT_TRUE(ApplyProtection(0));
  // The descriptor is built before the engine is opened, so its failure costs no engine call and
  // leaves nothing to undo.
  EXPECT_EQ(wfp::CallsForTest(), 0);
  SetSddlConverterForTest(nullptr);
  // Removal: a failing sublayer delete names its step.
  ASSERT_FALSE(ClearProtection());
  // RemoveProtection clears first: three opening calls, one removal per key and a commit. Then
  // comes the second open, and the call after that deletes the sublayer. The fixture's root turns
  // the fault off again.
  wfp::SetFaultForTest(3 + kFilterKeyCount + 2 + 1, 0x80320042);  // after Clear's calls and the second open
  EXPECT_EQ(RemoveProtection().text(), "remove sublayer: WFP error 0x80320042");
}

}  // namespace
}  // namespace norvale::vpn
