#include "mivo/ffi/start.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mivo/ffi/handle_registry.h"
#include "mivo/testing/host_doubles.h"

namespace mivo::ffi {
namespace {

cOptions options(const char* dir) {
  cOptions o{};
  o.structSize = sizeof(cOptions);
  o.environment = 3;
  o.keyScope = 2;
  o.serverOrigin = "https://api.example.test";
  o.appKey = "pk_test";
  o.appID = "com.norvale.app";
  o.appVersion = "1.0.0";
  o.dataDir = dir;
  return o;
}

struct HostFailureCase {
  std::string name;
  windows::HostFailure failure;
  std::int32_t want;
};

TEST(Start, HostFailureStatuses) {
  const HostFailureCase cases[] = {
      {.name = "path refused", .failure = windows::HostFailure::invalid_argument, .want = MIVO_INVALID_ARGUMENT},
      {.name = "locked", .failure = windows::HostFailure::locked, .want = MIVO_LOCKED},
      {.name = "storage", .failure = windows::HostFailure::storage, .want = MIVO_STORAGE},
      {.name = "machine id unreadable", .failure = windows::HostFailure::key, .want = MIVO_KEY},
      {.name = "unsafe", .failure = windows::HostFailure::unsafe_data_directory, .want = MIVO_UNSAFE_DATA_DIRECTORY},
  };
  for (const HostFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    windows::WindowsHostOptions seen;
    const HostFactory failing = [&](windows::WindowsHostOptions o) -> Checked<RuntimeHost, windows::HostFailure> {
      seen = std::move(o);
      return c.failure;
    };
    const cOptions o = options("/nonexistent/dir");
    mivo_handle handle = 99;
    EXPECT_EQ(start_from_c_options(&o, nullptr, &handle, failing), c.want);
    EXPECT_EQ(handle, 99u);
    EXPECT_EQ(seen.data_directory, "/nonexistent/dir");
    EXPECT_TRUE(seen.machine_scope);
    EXPECT_EQ(seen.environment, SdkEnvironment::production);
    EXPECT_FALSE(seen.host_transport);
  }
}

struct IdentityCase {
  std::string name;
  IdentityFailureKind kind;
  std::int32_t want;
};

TEST(Start, IdentityFailureStatuses) {
  const IdentityCase cases[] = {
      {.name = "newer schema", .kind = IdentityFailureKind::newer_schema, .want = MIVO_NEWER_SCHEMA},
      {.name = "storage", .kind = IdentityFailureKind::storage, .want = MIVO_STORAGE},
      {.name = "key", .kind = IdentityFailureKind::key_unavailable, .want = MIVO_KEY},
      {.name = "secret", .kind = IdentityFailureKind::secret_unavailable, .want = MIVO_KEY},
      {.name = "invalid", .kind = IdentityFailureKind::invalid, .want = MIVO_INVALID_ARGUMENT},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HostFactory factory = [&](windows::WindowsHostOptions) -> Checked<RuntimeHost, windows::HostFailure> {
      RuntimeHost host;
      host.crypto = std::make_shared<testing::FixedRandomCrypto>(1);
      host.clock = std::make_shared<testing::FakeHostClock>();
      host.identity = std::make_unique<testing::FixedIdentity>(IdentityFailure{c.kind, Failure{"identity is invalid"}});
      return host;
    };
    const cOptions o = options("/unused");
    mivo_handle handle = 0;
    EXPECT_EQ(start_from_c_options(&o, nullptr, &handle, factory), c.want);
  }
}

}  // namespace
}  // namespace mivo::ffi
