// The library end to end through its C interface against the scripted back
// end: a start bootstraps, fetches a fresh configuration and has its privacy
// support code registered; a restart on the same data directory bootstraps
// nothing and revalidates the configuration; no view carries the code.
//
// The data directory lies under a platform root the test makes; the host layer
// composes the stored identity from the start options' server origin, and the
// installation key is the software key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "mivo/ffi/start.h"
#include "mivo/testing/backend/scripted_backend.h"
#include "mivo_v1.h"

namespace mivo {
namespace {

// Waits until `done` holds. The worker publishes as it goes, so the test
// looks again after giving the worker the processor; the test's time limit
// bounds a condition that never comes.
void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

std::string take(std::int32_t status, char* text) {
  EXPECT_EQ(status, MIVO_OK);
  std::string out = text != nullptr ? text : "";
  mivo_string_free(text);
  return out;
}

class LibraryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-e2e-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    data_dir_ = root_ + "/ProgramData/Norvale";
    std::filesystem::create_directories(data_dir_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  mivo_handle start() {
    cOptions o{};
    o.structSize = sizeof o;
    o.environment = 3;
    o.keyScope = 1;
    o.serverOrigin = backend_.origin().c_str();
    o.appKey = app_key_.c_str();
    o.appID = "com.norvale.e2e";
    o.appVersion = "1.0.0";
    o.dataDir = data_dir_.c_str();
    const cTransport transport = backend_.c_transport();
    const ffi::HostFactory factory = [this](windows::WindowsHostOptions options)
        -> Checked<RuntimeHost, windows::HostFailure> {
      // The host layer's own composition, with this test's key folders and
      // no TPM, so the installation key is the software key under the root.
      options.key_folder = root_ + "/keys";
      options.protector_folder = root_ + "/protector";
      options.tcti = "device:" + root_ + "/no-tpm";
      return windows::build_windows_host(std::move(options));
    };
    mivo_handle h = 0;
    EXPECT_EQ(ffi::start_with_transport(&o, &transport, &h, factory), MIVO_OK);
    return h;
  }

  std::string view(mivo_handle h, std::int32_t (*get)(mivo_handle, char**)) {
    char* text = nullptr;
    const std::int32_t status = get(h, &text);
    return take(status, text);
  }

  std::string root_;
  std::string data_dir_;
  const std::string app_key_{testing::kTestAppKey};
  testing::ScriptedBackend backend_{"com.norvale.e2e"};
};

TEST_F(LibraryEndToEnd, StartBootstrapsFetchesAndRegistersThenARestartRevalidates) {
  mivo_handle h = start();
  wait_until([&] {
    const std::string d = view(h, mivo_diagnostic_snapshot);
    return d.find("\"fresh\"") != std::string::npos;
  });
  EXPECT_EQ(backend_.count("POST", testing::kBootstrapRoute), 1u);
  EXPECT_EQ(backend_.count("GET", testing::kSdkConfigRoute), 1u);
  const std::string diagnostic = view(h, mivo_diagnostic_snapshot);
  EXPECT_NE(diagnostic.find("\"registered\":true"), std::string::npos) << diagnostic;
  EXPECT_NE(diagnostic.find("referrals"), std::string::npos) << diagnostic;

  const std::string code = view(h, mivo_privacy_support_code);
  ASSERT_EQ(code.size(), 28u);
  // The back end has the code from the bootstrap; no view shows it.
  for (std::int32_t (*get)(mivo_handle, char**) :
       {mivo_get_startup_state, mivo_get_attribution_touch, mivo_get_safe_routes, mivo_get_referral_status,
        mivo_diagnostic_snapshot}) {
    char* text = nullptr;
    if (get(h, &text) == MIVO_OK) {
      EXPECT_EQ(std::string(text).find(code), std::string::npos);
    }
    mivo_string_free(text);
  }
  for (const testing::BackendRequest& r : backend_.requests()) {
    if (r.path != testing::kBootstrapRoute) {
      EXPECT_TRUE(r.verified()) << r.path;
    }
  }
  ASSERT_EQ(mivo_shutdown(h, 10'000), MIVO_OK);

  // The restart keeps the installation: no bootstrap, no registration, and
  // the cached configuration comes back with its tag and is revalidated.
  const std::size_t before = backend_.requests().size();
  h = start();
  wait_until([&] { return backend_.count("GET", testing::kSdkConfigRoute) == 2; });
  wait_until([&] {
    return view(h, mivo_diagnostic_snapshot).find("\"fresh\"") != std::string::npos;
  });
  const std::vector<testing::BackendRequest> after = backend_.requests();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().path, testing::kSdkConfigRoute);
  EXPECT_TRUE(after.back().header("if-none-match").has_value());
  EXPECT_EQ(after.back().answered, 304u);
  EXPECT_EQ(backend_.count("POST", testing::kBootstrapRoute), 1u);
  EXPECT_EQ(backend_.count("POST", testing::kPrivacyCodeRoute), 0u);
  EXPECT_EQ(view(h, mivo_privacy_support_code), code);
  ASSERT_EQ(mivo_shutdown(h, 10'000), MIVO_OK);
}

}  // namespace
}  // namespace mivo
