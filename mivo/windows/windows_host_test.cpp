/*
 * Exercises the host composition from its transports up to a stored identity. The transport tests
 * put a scripted callback or a local HTTP server behind build_transports and check which URLs get
 * through. The composition tests build whole hosts in a temporary root, with a fixed machine GUID
 * and a TPM address where no TPM is expected. A live host holds the lock on its data directory, so
 * a test that builds a second host on the same directory either expects a locked status or ends
 * the first one beforehand.
 */
#include "mivo/windows/windows_host.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "mivo/core/identity/privacy_code.h"
#include "mivo/core/wire/checks/public_jwk.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/testing/host_doubles.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace mivo::windows {
namespace {

constexpr std::string_view kAppKey = "pk_test_0123456789";

// The result is dereferenced without a check, so pass only URLs that http_request_new accepts.
HttpRequest get(std::string url) { return *http_request_new(HttpMethod::get, std::move(url), {}, {}); }

TEST(WindowsHost, TransportPolicies) {
  // The callback answers 200 to whatever it gets, so a TransportFault below shows that the request
  // was stopped before reaching it.
  auto raw = std::make_shared<testing::ScriptedRawTransport>([](const RawRequest&) { return RawResponse{.status = 200}; });
  for (const bool loopback : {false, true}) {
    SCOPED_TRACE(loopback);
    HostTransports t = build_transports({.host_transport = raw, .allow_insecure_loopback = loopback});
    EXPECT_EQ(std::holds_alternative<HttpResponse>(t.main->send(get("http://127.0.0.1:8080/x"))), loopback);
    // Allowing loopback must not open plain HTTP to other hosts, so the main transport refuses
    // this in both rounds while the look-up transport lets it through.
    EXPECT_TRUE(std::holds_alternative<TransportFault>(t.main->send(get("http://example.com/x"))));
    EXPECT_TRUE(std::holds_alternative<HttpResponse>(t.lookup->send(get("http://example.com/x"))));
  }
  HostTransports own = build_transports({});
  // HTTPS satisfies the main policy, so the fault expected here comes from the name, which
  // resolves to nothing without a configured DNS resolver.
  EXPECT_TRUE(std::holds_alternative<TransportFault>(own.main->send(get("https://example.com/"))));
}

TEST(WindowsHost, OwnTransportPolicies) {
  auto server = norvale::testing::TestServer::Start({.tls = false});
  server->Handle("/x", norvale::testing::Reply(200, "x"));
  const std::string url = server->URL("/x");  // plain http to 127.0.0.1
  for (const bool loopback : {false, true}) {
    SCOPED_TRACE(loopback);
    HostTransports t = build_transports({.allow_insecure_loopback = loopback});
    EXPECT_EQ(t.routes, nullptr);
    EXPECT_EQ(std::holds_alternative<HttpResponse>(t.main->send(get(url))), loopback);
    // The look-up transport allows plain HTTP to any host.
    EXPECT_TRUE(std::holds_alternative<HttpResponse>(t.lookup->send(get(url))));
  }
  // The first round adds one request, since the main transport refuses before connecting, and the
  // second adds two: 1 + 2 = 3. A fourth would mean a refused request still reached the server.
  EXPECT_EQ(server->Requests().size(), 3U);
  // Names go to the platform's DNS client, which has no resolver in this build:
  // nothing; an address literal needs no query.
  const AddressResolver resolve = platform_address_resolver();
  EXPECT_EQ(resolve("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(resolve("api.example.test").empty());
}

TEST(WindowsHost, CryptoChecks) {
  OpensslHostCrypto crypto;
  std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(crypto.p256_public_key_is_valid(zero, zero));
  // The P-256 generator is on the curve.
  const std::array<std::uint8_t, 32> gx{0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6,
                                        0xe5, 0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb,
                                        0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96};
  const std::array<std::uint8_t, 32> gy{0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb,
                                        0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31,
                                        0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};
  EXPECT_TRUE(crypto.p256_public_key_is_valid(gx, gy));
  std::array<std::uint8_t, 32> off = gy;
  // Flips the lowest bit of the big-endian y, turning the last byte 0xf5 into 0xf4. For a given x
  // only y and p - y lie on the curve, and the changed value is neither.
  off[31] ^= 1;
  EXPECT_FALSE(crypto.p256_public_key_is_valid(gx, off));
  std::array<std::uint8_t, 64> point{};
  std::array<std::uint8_t, 64> signature{};
  EXPECT_FALSE(crypto.es256_verify(point, {}, signature));
}

TEST(WindowsHost, DataDirectoryFailuresBecomeStatuses) {
  std::string pattern = (std::filesystem::temp_directory_path() / "mivo-host-XXXXXX").string();
  // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string.
  const std::string root = ::mkdtemp(pattern.data());
  std::filesystem::create_directory_symlink(root, root + "/link");
  struct Case {
    std::string path;
    HostFailure want;
  };
  const Case cases[] = {
      {"relative", HostFailure::invalid_argument},
      {"//server/share", HostFailure::unsafe_data_directory},
      {root + "/link", HostFailure::unsafe_data_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // No app key is set, yet the directory's own status comes back, because the directory is
    // opened before the key name is derived.
    Checked<RuntimeHost, HostFailure> host = build_windows_host({.data_directory = c.path});
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.failure(), c.want);
  }
  {
    // The first host stays alive while the second is tried, and the block releases it before the
    // tree is removed. No key folder or GUID source is given, so this build uses the machine's
    // own.
    Checked<RuntimeHost, HostFailure> first = build_windows_host({.data_directory = root + "/d", .app_key = std::string(kAppKey)});
    ASSERT_TRUE(first.ok());
    Checked<RuntimeHost, HostFailure> second = build_windows_host({.data_directory = root + "/d", .app_key = std::string(kAppKey)});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.failure(), HostFailure::locked);
  }
  std::filesystem::remove_all(root);
}

// Gives each test its own root directory. Hosts are locals of the test bodies, so they are
// destroyed, and their locks released, before TearDown deletes the tree.
class WindowsHostComposition : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-compose-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Returns equal settings on each call within a test, so two builds compete for the same lock and
  // find the same stored identity. The data folder is not created here; the first build has to do
  // that.
  WindowsHostOptions options() const {
    return {.data_directory = root_ + "/data",
            .app_key = std::string(kAppKey),
            .server_origin = "https://api.example.test",
            .machine_guid = [] { return std::optional<std::string>("0f6bd5ab-7f2f-4a7d-9f3e-3a5c2d1e0b9a"); },
            .key_folder = root_ + "/keys",
            .protector_folder = root_ + "/protector",
            .tcti = "swtpm:host=127.0.0.1,port=1"};
  }
  std::string root_;
};

// Each case changes one option of a valid set, so the status can be traced to that option. A want
// of nullopt means that the build must succeed.
TEST_F(WindowsHostComposition, StatusMatrix) {
  struct Case {
    std::string name;
    std::function<void(WindowsHostOptions&)> change;
    std::optional<HostFailure> want;
  };
  const std::vector<Case> cases = {
      {"valid", [](WindowsHostOptions&) {}, std::nullopt},
      {"relative directory", [](WindowsHostOptions& o) { o.data_directory = "data"; }, HostFailure::invalid_argument},
      {"UNC directory", [](WindowsHostOptions& o) { o.data_directory = "//server/share"; },
       HostFailure::unsafe_data_directory},
      {"app key", [](WindowsHostOptions& o) { o.app_key.clear(); }, HostFailure::invalid_argument},
      {"machine GUID unreadable", [](WindowsHostOptions& o) { o.machine_guid = [] { return std::optional<std::string>(); }; },
       HostFailure::key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsHostOptions o = options();
    c.change(o);
    {
      // The inner block ends this host's life before the follow-up build, which would otherwise be
      // refused as locked even after a valid case.
      Checked<RuntimeHost, HostFailure> host = build_windows_host(std::move(o));
      EXPECT_EQ(host.ok(), !c.want.has_value());
      if (!host.ok() && c.want) {
        EXPECT_EQ(host.failure(), *c.want);
      }
    }
    // Whatever happened, nothing of it holds the lock now.
    ASSERT_TRUE(build_windows_host(options()).ok());
  }
  // Held by a live host: locked, and the holder keeps working.
  Checked<RuntimeHost, HostFailure> holder = build_windows_host(options());
  ASSERT_TRUE(holder.ok());
  Checked<RuntimeHost, HostFailure> second = build_windows_host(options());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.failure(), HostFailure::locked);
  // The refused second build must not have disturbed the holder, so its identity still has to load
  // from the shared directory.
  EXPECT_TRUE(holder->identity->load_local_state().ok());
}

// A scope with no key folder of its own (machine scope without a platform
// root, user scope without a home) cannot keep the installation key: the
// composition fails with `key`, builds no paths from an empty prefix and frees
// the data directory again.
TEST_F(WindowsHostComposition, NoKeyFolderIsAKeyFailure) {
  struct Environment {
    const char* name;
    std::optional<std::string> saved;
  };
  Environment environment[] = {{"NORVALE_PLATFORM_ROOT", {}}, {"XDG_DATA_HOME", {}}, {"HOME", {}}};
  for (Environment& e : environment) {
    // The value is copied into a string before unsetenv, since the pointer from getenv may not
    // stay valid once the variable is removed.
    if (const char* v = std::getenv(e.name)) e.saved = v;
    ::unsetenv(e.name);
  }
  for (const bool machine : {true, false}) {
    SCOPED_TRACE(machine ? "machine scope" : "user scope");
    WindowsHostOptions o = options();
    // Without an explicit folder the build falls back to software_key_folder, which finds none for
    // either scope while the three variables are unset.
    o.key_folder.reset();
    o.machine_scope = machine;
    Checked<RuntimeHost, HostFailure> host = build_windows_host(std::move(o));
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.failure(), HostFailure::key);
  }
  // Variables that were unset at the start stay unset; the others get their old values back.
  for (const Environment& e : environment) {
    if (e.saved) ::setenv(e.name, e.saved->c_str(), 1);
  }
  // Succeeds only if both failed builds gave up the lock, as it uses the same data directory with
  // the key folder present again.
  EXPECT_TRUE(build_windows_host(options()).ok());
}

TEST_F(WindowsHostComposition, RecordAndPlatform) {
  Checked<RuntimeHost, HostFailure> host = build_windows_host(options());
  ASSERT_TRUE(host.ok());
  const WindowsHostResources& r = windows_host_resources(*host);
  EXPECT_EQ(r.queue_path, r.directory.path() + "/event_queue.sqlite3");
  EXPECT_FALSE(r.os_facts.os_version.empty());
  const WindowsPlatform& platform = *r.platform;
  // `tpm` twice is the platform object itself.
  EXPECT_EQ(&platform.tpm(), &platform.tpm());
  // The platform is itself the TpmAttestor that tpm() returns; it forwards to the attestor it
  // holds.
  EXPECT_EQ(&platform.tpm(), static_cast<const TpmAttestor*>(&platform));
  EXPECT_EQ(platform.attestation_key_name(), platform.key_name() + ".attestation");
  EXPECT_TRUE(platform.key_name().starts_with("mivo.installation."));
  // These options carry no host callback, so no route record was made and the platform received a
  // null interface list.
  EXPECT_FALSE(platform.has_interface_list());
  // Without a TPM the facts still come back whole.
  EXPECT_FALSE(platform.device_signals().tpm_present);
  // With the host's transport the platform keeps the interface list.
  auto raw = std::make_shared<testing::ScriptedRawTransport>([](const RawRequest&) { return RawResponse{.status = 200}; });
  // Overwriting the result destroys the host, so r and platform, which refer into its record, must
  // not be used after this line.
  host = Checked<RuntimeHost, HostFailure>(HostFailure::storage);  // release the lock first
  WindowsHostOptions with_callback = options();
  with_callback.host_transport = raw;
  Checked<RuntimeHost, HostFailure> hosted = build_windows_host(std::move(with_callback));
  ASSERT_TRUE(hosted.ok());
  EXPECT_TRUE(windows_host_resources(*hosted).platform->has_interface_list());
  // The host has been built but the test has sent no request through its transports, so no
  // interface is expected for this address.
  EXPECT_EQ(windows_host_resources(*hosted).platform->route_interface("127.0.0.1", 443), std::nullopt);
}

TEST_F(WindowsHostComposition, IdentityPersistsAcrossStarts) {
  std::string generation;
  std::string code;
  {
    Checked<RuntimeHost, HostFailure> host = build_windows_host(options());
    ASSERT_TRUE(host.ok());
    auto state = host->identity->load_local_state();
    ASSERT_TRUE(state.ok()) << static_cast<int>(state.failure().kind) << " " << state.failure().message.text();
    EXPECT_EQ(state->root_reset_reason, RootResetReason::first_install);
    EXPECT_NE(host->identity->installation_key(), nullptr);
    // Copied out because the state and its host end with this block, which also frees the lock for
    // the next start.
    generation = state->bootstrap_generation;
    code = state->privacy_support_code;
  }
  {
    Checked<RuntimeHost, HostFailure> host = build_windows_host(options());
    ASSERT_TRUE(host.ok());
    auto state = host->identity->load_local_state();
    ASSERT_TRUE(state.ok());
    // Equal values show that the second start read the stored identity back instead of making a
    // new one.
    EXPECT_EQ(state->bootstrap_generation, generation);
    EXPECT_EQ(state->privacy_support_code, code);
  }
  // Another origin is another root.
  WindowsHostOptions moved = options();
  // Only the origin differs: the directory, app key and GUID stay the same, so the reset below is
  // due to the origin alone.
  moved.server_origin = "https://other.example.test";
  Checked<RuntimeHost, HostFailure> host = build_windows_host(std::move(moved));
  ASSERT_TRUE(host.ok());
  auto state = host->identity->load_local_state();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->root_reset_reason, RootResetReason::server_origin_changed);
  EXPECT_NE(state->bootstrap_generation, generation);
}

}  // namespace
}  // namespace mivo::windows
