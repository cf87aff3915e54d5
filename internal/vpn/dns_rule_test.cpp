/*
 * Drives a DnsPolicy through a TestPolicyTable, whose registry accepts injected faults and whose
 * flush counter shows when the resolver cache was emptied. The tests check the rule's stored
 * bytes, then how failures combine: a failed write prevents the flush, while a failed flush leaves
 * the registry change in place. The logging tests swap the log output for a LogCapture, which has
 * to exist before the calls it should see.
 */
#include "internal/vpn/dns_rule.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "internal/vpn/routes_test_env.h"

namespace norvale::vpn {
namespace {

namespace reg = platform::registry;
using testing::TestPolicyTable;

// Log lines written while it lives.
class LogCapture {
 public:
  // The sink captures this, so the object must stay where it was built until the destructor takes
  // the sink away.
  LogCapture() {
    SetLogOutput(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        LogZone::kUtc);
  }
  // The body runs before mu_ and lines_ are destroyed, so the sink is detached while they still
  // exist.
  ~LogCapture() { ResetLogOutput(); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Widens ASCII to the little-endian UTF-16 bytes of a registry string: "1." becomes 31 00 2E 00.
// No terminator is added, so callers append two zero bytes.
std::string Utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(DnsRule, TheRuleAndItsServers) {
  DnsPolicyRule rule = tunnelDNSRule();
  EXPECT_EQ(rule.key, "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\"
                      "{5b2d7c1e-8f4a-4e63-9a0d-3c6e1f2b7a94}");
  EXPECT_EQ(rule.name_space, ".");
  EXPECT_EQ(genericDNSServers(rule.servers), "1.1.1.1;1.0.0.1");
  EXPECT_EQ(genericDNSServers({}), "");
}

TEST(DnsRule, ApplyWritesSixValuesInAVolatileKeyThenFlushes) {
  TestPolicyTable t;
  ASSERT_FALSE(t.policy().apply(tunnelDNSRule()));
  EXPECT_EQ(t.flushes, 1);
  auto key = t.registry().OpenKey(kDnsPolicyRuleKey, reg::kKeyRead);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->is_volatile());
  struct Want {
    std::string name;
    reg::Value value;
  };
  // Data is compared as raw bytes, so lengths are given where a literal holds zeros that would
  // otherwise end it. The multi-string takes 6 bytes: 2 for ".", 2 for its terminator and 2 for
  // the end of the list.
  const std::vector<Want> want = {
      {"Version", {.type = reg::kRegDword, .data = std::string("\x02\0\0\0", 4)}},
      {"Name", {.type = reg::kRegMultiSz, .data = std::string(".\0\0\0\0\0", 6)}},
      {"GenericDNSServers", {.type = reg::kRegSz, .data = Utf16("1.1.1.1;1.0.0.1") + std::string(2, '\0')}},
      {"ConfigOptions", {.type = reg::kRegDword, .data = std::string("\x08\0\0\0", 4)}},
      {"DisplayName", {.type = reg::kRegSz, .data = Utf16("Norvale") + std::string(2, '\0')}},
      {"Comment",
       {.type = reg::kRegSz,
        .data = Utf16("Sends DNS through the Norvale tunnel while it is connected") + std::string(2, '\0')}},
  };
  for (const auto& w : want) {
    auto got = key->QueryValue(w.name);
    ASSERT_TRUE(got.ok()) << w.name;
    EXPECT_EQ(*got, w.value) << w.name;
  }
  // Applying again rewrites the values in place.
  ASSERT_FALSE(t.policy().apply(tunnelDNSRule()));
  EXPECT_EQ(t.flushes, 2);
}

TEST(DnsRule, FailedWritesAreAllTriedAndJoinedWithoutAFlush) {
  TestPolicyTable t;
  // Only the two named writes fail; the empty Error lets other operations through, including the
  // creation of the key.
  t.registry().SetFaultForTest([](std::string_view op, std::string_view, std::string_view value) {
    if (op == "SetValue" && (value == "Name" || value == "DisplayName")) return Error::New("disk full: " + std::string(value));
    return Error();
  });
  Error err = t.policy().apply(tunnelDNSRule());
  EXPECT_EQ(err.text(), "write DNS policy rule: disk full: Name\ndisk full: DisplayName");
  EXPECT_EQ(t.flushes, 0);
  t.registry().SetFaultForTest(nullptr);
  auto key = t.registry().OpenKey(kDnsPolicyRuleKey, reg::kKeyRead);
  ASSERT_TRUE(key.ok());
  // GenericDNSServers and Comment each come after a failing write, so finding them shows that
  // apply did not stop at the first error.
  for (const char* name : {"Version", "GenericDNSServers", "ConfigOptions", "Comment"}) {
    EXPECT_TRUE(key->QueryValue(name).ok()) << name;
  }
  EXPECT_FALSE(key->QueryValue("Name").ok());
}

TEST(DnsRule, FailuresOfCreateRemoveAndFlush) {
  TestPolicyTable t;
  t.registry().SetFaultForTest([](std::string_view op, std::string_view, std::string_view) {
    return op == "CreateKey" ? Error::Platform(5, "Access is denied.") : Error();
  });
  EXPECT_EQ(t.policy().apply(tunnelDNSRule()).text(), "create DNS policy rule: Access is denied.");
  t.registry().SetFaultForTest(nullptr);

  // A failed flush does not undo the registry change: the rule stays after apply and is gone after
  // remove, though both return the error.
  t.FailFlush(Error::New("The RPC server is unavailable."));
  EXPECT_EQ(t.policy().apply(tunnelDNSRule()).text(), "flush the DNS cache: The RPC server is unavailable.");
  EXPECT_TRUE(t.RulePresent());
  EXPECT_EQ(t.policy().remove(tunnelDNSRule()).text(), "flush the DNS cache: The RPC server is unavailable.");
  EXPECT_FALSE(t.RulePresent());
  t.FailFlush({});

  // The rule is already gone here, but the injected code 5 is not the not-found code that remove
  // takes for success, so the error comes back.
  t.registry().SetFaultForTest([](std::string_view op, std::string_view, std::string_view) {
    return op == "DeleteKey" ? Error::Platform(5, "Access is denied.") : Error();
  });
  EXPECT_EQ(t.policy().remove(tunnelDNSRule()).text(), "remove DNS policy rule: Access is denied.");
}

TEST(DnsRule, RemovingAnAbsentRuleFlushesNothing) {
  TestPolicyTable t;
  EXPECT_FALSE(t.policy().remove(tunnelDNSRule()));
  EXPECT_EQ(t.flushes, 0);
  ASSERT_FALSE(t.policy().apply(tunnelDNSRule()));
  EXPECT_FALSE(t.policy().remove(tunnelDNSRule()));
  EXPECT_EQ(t.flushes, 2);
  EXPECT_FALSE(t.RulePresent());
}

TEST(DnsRule, TheRuleIsGoneAfterAReboot) {
  TestPolicyTable t;
  ASSERT_FALSE(t.policy().apply(tunnelDNSRule()));
  ASSERT_TRUE(t.RulePresent());
  t.Reboot();
  EXPECT_FALSE(t.RulePresent());
  EXPECT_FALSE(t.policy().remove(tunnelDNSRule()));
  EXPECT_EQ(t.flushes, 1) << "nothing to remove, nothing to flush";
}

TEST(DnsRule, GroupPolicyIsLeftAloneAndLoggedOncePerRun) {
  TestPolicyTable t;
  t.AddGroupPolicyMarker();
  EXPECT_TRUE(t.policy().groupPolicyDNSRules());
  EXPECT_TRUE(Is(t.policy().apply(tunnelDNSRule()), errGroupPolicyManagesDNS));
  LogCapture log;
  std::vector<std::thread> tunnels;
  // Six threads make 3 calls each, so 18 refusals meet at one once_flag and a single line comes
  // out.
  for (int i = 0; i < 6; ++i) {
    tunnels.emplace_back([&] {
      for (int j = 0; j < 3; ++j) t.policy().sendDNSThroughTunnel();
    });
  }
  for (auto& th : tunnels) th.join();
  EXPECT_FALSE(t.RulePresent());
  EXPECT_EQ(t.flushes, 0);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(EndsWith(lines[0], "DNS policy: group policy manages DNS rules; not adding the tunnel rule\n")) << lines[0];
}

TEST(DnsRule, OtherFailuresAreLoggedEachTime) {
  TestPolicyTable t;
  t.FailFlush(Error::New("no cache"));
  LogCapture log;
  t.policy().sendDNSThroughTunnel();
  t.policy().sendDNSThroughTunnel();
  auto lines = log.Lines();
  // The once_flag covers only the group-policy refusal, so a failed flush is logged on both calls.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(EndsWith(lines[1], "DNS policy: flush the DNS cache: no cache\n")) << lines[1];
}

}  // namespace
}  // namespace norvale::vpn
