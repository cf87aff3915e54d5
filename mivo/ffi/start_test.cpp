/*
 * Drives the start path with fake host factories and checks the status codes that come back. Two
 * table tests make the start fail at different depths, first in the factory and then in the
 * runtime, through an identity that cannot load. The last test starts a runtime over test doubles,
 * resets it through the C exports and shuts it down. All of them begin from the same valid
 * options, so a failure comes from the double under test and not from an argument check.
 */
#include "mivo/ffi/start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "mivo/core/platform/host/checked_transport.h"
#include "mivo/ffi/handle_registry.h"
#include "mivo/testing/host_doubles.h"

namespace mivo::ffi {
namespace {

// Zero-initialising leaves the flags at 0 and the optional texts and onChange null. The directory
// pointer is stored, not copied, so it must outlive the record.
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

// Each host failure has to come back as its own status, with the options already translated by the
// time the factory sees them.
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
    // Captures the options it was given before failing, so the test can inspect what the start
    // path passed on.
    const HostFactory failing = [&](windows::WindowsHostOptions o) -> Checked<RuntimeHost, windows::HostFailure> {
      seen = std::move(o);
      return c.failure;
    };
    const cOptions o = options("/nonexistent/dir");
    // Starting from 99 shows that a failed start leaves the handle untouched, even without writing
    // 0.
    mivo_handle handle = 99;
    EXPECT_EQ(start_from_c_options(&o, nullptr, &handle, failing), c.want);
    EXPECT_EQ(handle, 99u);
    EXPECT_EQ(seen.data_directory, "/nonexistent/dir");
    // The identity is bound to the normalized origin.
    EXPECT_EQ(seen.server_origin, "https://api.example.test");
    // Key scope 2 and environment 3 from the options builder arrive as machine scope and
    // production.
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

// Here the factory succeeds and the failure surfaces from runtime_start, so it passes through the
// SdkError mapping. An unavailable key and an unavailable secret both end as MIVO_KEY.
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

// An identity that can reset itself, counting the resets the worker asks for.
class ResettableIdentity final : public LocalIdentity, public IdentityResets {
 public:
  // The counter is shared because the identity moves into the runtime while the test still reads
  // the count; it is atomic because the worker runs on another thread.
  explicit ResettableIdentity(std::shared_ptr<std::atomic<int>> resets) : resets_(std::move(resets)) {}
  Checked<InstallationState, IdentityFailure> load_local_state() override { return testing::test_installation_state(); }
  Checked<void, IdentityFailure> begin_reset(RootResetReason) override { return {}; }
  // Only this method counts, not begin_reset, and it returns the reason in the new state.
  Checked<InstallationState, IdentityFailure> reset_local_state(RootResetReason reason) override {
    resets_->fetch_add(1);
    InstallationState state = testing::test_installation_state();
    state.root_reset_reason = reason;
    return state;
  }

 private:
  std::shared_ptr<std::atomic<int>> resets_;
};

TEST(Start, TheHostsIdentityServesTheWorkersResets) {
  auto resets = std::make_shared<std::atomic<int>>(0);
  const HostFactory factory = [&](windows::WindowsHostOptions) -> Checked<RuntimeHost, windows::HostFailure> {
    // Every request is answered with 503, so the reset has to succeed without any help from the
    // back end.
    auto raw = std::make_shared<testing::ScriptedRawTransport>(
        [](const RawRequest&) -> RawResult { return RawResponse{.status = 503}; });
    RuntimeHost host;
    host.crypto = std::make_shared<testing::FixedRandomCrypto>(1);
    host.clock = std::make_shared<testing::FakeHostClock>();
    host.transport = std::make_unique<CheckedTransport>(raw, PlainHttpPolicy::https_only, nullptr,
                                                        [] { return std::chrono::nanoseconds(0); });
    // This type also implements IdentityResets, so the dynamic_cast in the start path finds it and
    // hands it to the worker.
    host.identity = std::make_unique<ResettableIdentity>(resets);
    return host;
  };
  const cOptions o = options("/unused");
  mivo_handle handle = 0;
  // An assertion and not an expectation, because the calls below need a live handle.
  ASSERT_EQ(start_from_c_options(&o, nullptr, &handle, factory), MIVO_OK);
  // Without the resets the worker answers the reset `internal`.
  EXPECT_EQ(mivo_reset_local_state_and_wait(handle, 10'000), MIVO_OK);
  // One waited reset must reach the identity exactly once.
  EXPECT_EQ(resets->load(), 1);
  EXPECT_EQ(mivo_shutdown(handle, 10'000), MIVO_OK);
}

}  // namespace
}  // namespace mivo::ffi
