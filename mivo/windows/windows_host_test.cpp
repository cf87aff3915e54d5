#include "mivo/windows/windows_host.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "mivo/core/identity/privacy_code.h"
#include "mivo/core/wire/checks/public_jwk.h"
#include "mivo/windows/memory_identity.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/testing/host_doubles.h"

namespace mivo::windows {
namespace {

HttpRequest get(std::string url) { return *http_request_new(HttpMethod::get, std::move(url), {}, {}); }

TEST(WindowsHost, TransportPolicies) {
  auto raw = std::make_shared<testing::ScriptedRawTransport>([](const RawRequest&) { return RawResponse{.status = 200}; });
  for (const bool loopback : {false, true}) {
    SCOPED_TRACE(loopback);
    HostTransports t = build_transports({.host_transport = raw, .allow_insecure_loopback = loopback});
    EXPECT_EQ(std::holds_alternative<HttpResponse>(t.main->send(get("http://127.0.0.1:8080/x"))), loopback);
    EXPECT_TRUE(std::holds_alternative<TransportFault>(t.main->send(get("http://example.com/x"))));
    EXPECT_TRUE(std::holds_alternative<HttpResponse>(t.lookup->send(get("http://example.com/x"))));
  }
  HostTransports own = build_transports({});
  EXPECT_TRUE(std::holds_alternative<TransportFault>(own.main->send(get("https://example.com/"))));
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
  off[31] ^= 1;
  EXPECT_FALSE(crypto.p256_public_key_is_valid(gx, off));
  std::array<std::uint8_t, 64> point{};
  std::array<std::uint8_t, 64> signature{};
  EXPECT_FALSE(crypto.es256_verify(point, {}, signature));

  // The in-memory root: a valid key whose thumbprint is stored, made once.
  MemoryIdentity identity(builtin_host_crypto());
  Checked<InstallationState, IdentityFailure> state = identity.load_local_state();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->root_reset_reason, RootResetReason::first_install);
  EXPECT_EQ(jwk_thumbprint(public_jwk_from_point(state->public_point), crypto), state->key_thumbprint);
  EXPECT_TRUE(parse_privacy_support_code(state->privacy_support_code, crypto).ok());
  EXPECT_TRUE(crypto.p256_public_key_is_valid(std::span(state->public_point).first<32>(),
                                              std::span(state->public_point).last<32>()));
  EXPECT_EQ(identity.load_local_state()->bootstrap_generation, state->bootstrap_generation);
}

TEST(WindowsHost, DataDirectoryFailuresBecomeStatuses) {
  std::string pattern = (std::filesystem::temp_directory_path() / "mivo-host-XXXXXX").string();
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
    Checked<RuntimeHost, HostFailure> host = build_windows_host({.data_directory = c.path});
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.failure(), c.want);
  }
  {
    Checked<RuntimeHost, HostFailure> first = build_windows_host({.data_directory = root + "/d"});
    ASSERT_TRUE(first.ok());
    Checked<RuntimeHost, HostFailure> second = build_windows_host({.data_directory = root + "/d"});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.failure(), HostFailure::locked);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace mivo::windows
