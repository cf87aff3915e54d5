/*
 * Checks the version and device facts against scripted registries, TPMs and callbacks, and the
 * route lookup against the loopback interface of the machine running the tests. The fact tests are
 * table driven: each row fills a fresh fake, calls one entry point and compares the result, with
 * SCOPED_TRACE naming the row that failed. The route tests need an interface called "lo", but they
 * replace name resolution with a stub or a literal-only resolver.
 */
#include "mivo/windows/device_facts.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <string>
#include <vector>

#include "mivo/testing/host_doubles.h"
#include "mivo/windows/route_interface.h"
#include "platform/sysinfo/fake_system_facts.h"

namespace mivo::windows {
namespace {

using norvale::platform::FakeSystemFacts;
constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Each row isolates one reason for a fallback, and the whole OsFacts is compared, so a wrong build
// shows up in os_version, build_text and build together. A bad build leaves the other parts alone:
// the "letter" row still yields major 10 and minor 0.
TEST(OsFactsTest, BuildNumberAndFallbacks) {
  struct Case {
    std::string name;
    FakeSystemFacts::Values values;
    // Separates a missing key from a key without values; both must end in fallbacks.
    bool key_present;
    OsFacts want;
  };
  const std::vector<Case> cases = {
      {"all", {{"CurrentMajorVersionNumber", 10U}, {"CurrentMinorVersionNumber", 0U},
               {"CurrentBuildNumber", std::string("22631")}, {"UBR", 4460U}}, true,
       {"10.0.22631.4460", "22631", 22631}},
      {"spaces", {{"CurrentBuildNumber", std::string(" 22631 ")}}, true, {"10.0.22631.0", "22631", 22631}},
      {"letter", {{"CurrentBuildNumber", std::string("22631a")}}, true, {"10.0.0.0", "0", 0}},
      {"plus", {{"CurrentBuildNumber", std::string("+22631")}}, true, {"10.0.22631.0", "22631", 22631}},
      {"two signs", {{"CurrentBuildNumber", std::string("++1")}}, true, {"10.0.0.0", "0", 0}},
      {"beyond 32 bits", {{"CurrentBuildNumber", std::string("4294967296")}}, true, {"10.0.0.0", "0", 0}},
      {"build as a number", {{"CurrentBuildNumber", 22631U}}, true, {"10.0.0.0", "0", 0}},
      {"UBR as text", {{"CurrentBuildNumber", std::string("1")}, {"UBR", std::string("5")}}, true,
       {"10.0.1.0", "1", 1}},
      {"kernel numbers", {{"CurrentMajorVersionNumber", 6U}, {"CurrentMinorVersionNumber", 1U},
                          {"CurrentBuildNumber", std::string("0")}}, true, {"6.1.0.0", "0", 0}},
      {"no key", {}, false, {"10.0.0.0", "0", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemFacts facts;
    // Without key_present the fake holds no keys at all, so the "no key" row exercises the
    // constructor's failed open and not a failed value lookup.
    if (c.key_present) facts.keys[kCurrentVersion] = c.values;
    EXPECT_EQ(host_read_os_facts(facts), c.want);
  }
}

// Here a missing UBR must stay nullopt, where the version record turns it into 0. The 63 and 64
// character rows pin both sides of the length limit: the longer text is dropped whole, not
// shortened. The NUL row passes the length 8 explicitly (3 + 1 + 4), since a string built from the
// bare literal would already end at "Pro".
TEST(DeviceFactsTest, RegistryValues) {
  struct Case {
    std::string name;
    FakeSystemFacts::Values values;
    std::optional<std::string> edition;
    std::optional<std::uint32_t> ubr;
    bool server_core;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, std::nullopt, false},
      {"server core", {{"EditionID", std::string("ServerStandard")}, {"InstallationType", std::string("Server Core")},
                       {"UBR", 7U}}, "ServerStandard", 7U, true},
      {"client", {{"InstallationType", std::string("Client")}}, std::nullopt, std::nullopt, false},
      {"server core lower case", {{"InstallationType", std::string("server core")}}, std::nullopt, std::nullopt, false},
      {"63 characters", {{"EditionID", std::string(63, 'E')}}, std::string(63, 'E'), std::nullopt, false},
      {"64 characters", {{"EditionID", std::string(64, 'E')}}, std::nullopt, std::nullopt, false},
      {"up to the NUL", {{"EditionID", std::string("Pro\0junk", 8)}}, "Pro", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemFacts facts;
    facts.keys[kCurrentVersion] = c.values;
    // Only the registry is replaced. The privilege source keeps its default, process_privilege, so
    // the region scope depends on the account running the test and is not asserted.
    const DeviceFacts d = host_device_signals({.local_machine = &facts});
    EXPECT_EQ(d.edition_id, c.edition);
    EXPECT_EQ(d.ubr, c.ubr);
    EXPECT_EQ(d.server_core, c.server_core);
    EXPECT_EQ(d.product_info, std::nullopt);
    EXPECT_EQ(d.product_type, ProductType::workstation);
  }
}

// Crosses user id, scope and TPM outcome, so that region_scope is seen to follow the privilege and
// host_kind the machine flag: the "TPM 1.2" row is a service without being root. The last block
// sets privilege to null because it is the one callback with a default; the others start out
// empty.
TEST(DeviceFactsTest, PrivilegeScopeSessionsAndTpm) {
  struct Case {
    std::string name;
    uid_t uid;
    bool machine;
    testing::AttestorScript tpm;
    bool tpm_present;
    std::optional<TpmVersion> version;
    std::optional<std::uint32_t> manufacturer;
  };
  testing::AttestorScript none;
  none.version = TpmPresence::none;
  // Set although there is no TPM: the row expects no manufacturer, which proves the value is not
  // passed on when the version is none.
  none.manufacturer = 7;
  testing::AttestorScript failing;
  // An error status in place of a version; the row expects the same facts as for a machine without
  // a TPM.
  failing.version = TpmStatus{0x8028400F};
  testing::AttestorScript v2;
  v2.manufacturer = 0x49465800;
  // Version and manufacturer both stay at the script's defaults, and the row expects a present 2.0
  // TPM with no manufacturer.
  testing::AttestorScript v2_refused;  // the provider refuses the manufacturer
  testing::AttestorScript v12;
  v12.version = TpmPresence::tpm12;
  const std::vector<Case> cases = {
      {"root service, no TPM", 0, true, none, false, std::nullopt, std::nullopt},
      {"nobody, TPM 2.0", 65534, false, v2, true, TpmVersion::v2_0, 0x49465800U},
      {"TBS failure", 65534, false, failing, false, std::nullopt, std::nullopt},
      {"TPM 2.0 without manufacturer", 0, false, v2_refused, true, TpmVersion::v2_0, std::nullopt},
      {"TPM 1.2", 1000, true, v12, true, TpmVersion::v1_2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sources hold only a raw pointer to this object, so it has to outlive the call below.
    const testing::ScriptedAttestor tpm(c.tpm);
    const DeviceFacts d = host_device_signals({
        .machine_scope = c.machine,
        .privilege = [&] { return process_privilege_of(c.uid); },
        .tpm = &tpm,
        .session = [] { return SessionFacts{true, SessionProtocol::rdp}; },
        .region = [] { return std::optional<std::string>("US"); },
        .time_zone = [] { return std::optional<std::string>("Europe/Berlin"); },
    });
    EXPECT_EQ(d.region_scope, c.uid == 0 ? RegionScope::system_default : RegionScope::user);
    EXPECT_EQ(d.host_kind, c.machine ? HostKind::service : HostKind::interactive);
    EXPECT_EQ(d.tpm_present, c.tpm_present);
    EXPECT_EQ(d.tpm_version, c.version);
    EXPECT_EQ(d.tpm_manufacturer_id, c.manufacturer);
    EXPECT_TRUE(d.remote_session);
    EXPECT_EQ(d.protocol, SessionProtocol::rdp);
    EXPECT_EQ(d.region, "US");
    EXPECT_EQ(d.time_zone, "Europe/Berlin");
    // No registry source is given in these rows, so the build falls back to 0.
    EXPECT_EQ(d.build, 0U);
  }
  // Without any source every fact has its fallback.
  const DeviceFacts bare = host_device_signals({.privilege = nullptr});
  EXPECT_FALSE(bare.tpm_present);
  EXPECT_EQ(bare.protocol, SessionProtocol::unknown);
  EXPECT_EQ(bare.region, std::nullopt);
}

// The flag matters for link type 1, which gives 6 without it and 71 with it. The loop checks that
// several tunnel link types share one result.
TEST(RouteInterfaceTest, LinkTypes) {
  EXPECT_EQ(iana_interface_type(1, false), 6U);
  EXPECT_EQ(iana_interface_type(1, true), 71U);
  EXPECT_EQ(iana_interface_type(772, false), 24U);
  EXPECT_EQ(iana_interface_type(512, false), 23U);
  for (unsigned tunnel : {0xFFFEU, 768U, 769U, 776U, 778U, 823U}) EXPECT_EQ(iana_interface_type(tunnel, false), 131U);
  EXPECT_EQ(iana_interface_type(801, false), 1U);
}

TEST(RouteInterfaceTest, InterfaceListAndLoopbackRoute) {
  const std::uint32_t lo = if_nametoindex("lo");
  // if_nametoindex returns 0 for an unknown name. ASSERT ends the test here, because the
  // expectations below need a real loopback index.
  ASSERT_NE(lo, 0U);
  const RouteInterface loopback{"lo", 24, 0};
  RouteObservations observed;
  observed.record("127.0.0.1", 8443, lo);
  // The list answers for exactly the host text and port it holds.
  EXPECT_EQ(host_route_interface("127.0.0.1", 8443, &observed, literal_addresses_only), loopback);
  // A supplied list is final: the kernel could route this address, as the same call with a null
  // list shows further down, yet an unrecorded port gives none.
  EXPECT_EQ(host_route_interface("127.0.0.1", 443, &observed, literal_addresses_only), std::nullopt);
  EXPECT_EQ(host_route_interface("localhost", 8443, &observed, literal_addresses_only), std::nullopt);
  // An interface that went away gives none.
  observed.record("127.0.0.1", 9000, 0x7FFFFFF0);
  // The entry matches host and port, but its index is one no interface is expected to have, so the
  // lookup of the interface itself has to fail.
  EXPECT_EQ(host_route_interface("127.0.0.1", 9000, &observed, literal_addresses_only), std::nullopt);
  // Without a list: the kernel's route to the first address.
  EXPECT_EQ(host_route_interface("127.0.0.1", 443, nullptr, literal_addresses_only), loopback);
  // value_or turns a missing route into a default RouteInterface, so a failure shows as a mismatch
  // and not as an access to an empty optional.
  EXPECT_EQ(host_route_interface("[::1]", 443, nullptr, literal_addresses_only).value_or(RouteInterface{}).if_type,
            24U);
  // The literal-only resolver yields nothing for a host name, so there is no address to route.
  EXPECT_EQ(host_route_interface("api.example.test", 443, nullptr, literal_addresses_only), std::nullopt);
  int resolved = 0;
  const AddressResolver resolver = [&](std::string_view) {
    ++resolved;
    return std::vector<std::string>{"127.0.0.2", "192.0.2.1"};
  };
  // The stub lists a loopback address first and a non-loopback one second, so getting "lo" shows
  // that the first address decides. The counter then checks that the name was resolved exactly
  // once.
  EXPECT_EQ(host_route_interface("api.example.test", 443, nullptr, resolver), loopback);
  EXPECT_EQ(resolved, 1);
}

}  // namespace
}  // namespace mivo::windows
