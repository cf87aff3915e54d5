// A runtime over in-memory documents and keys, the scripted back end with its
// event and paid routes, and a scripted platform (no TPM 2.0), started through
// the same steps as the library and given a handle of the C interface. The
// installation's documents hold a paid touch from the start, as a paid claim
// earlier in its life left them; every start reads it from there. Every wait
// runs on the fake clock.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "mivo/core/events/testing/queue_files.h"
#include "mivo/core/events/upload/testing/event_batch_endpoint.h"
#include "mivo/core/identity/documents.h"
#include "mivo/core/requests/worker_steps.h"
#include "mivo/core/runtime/events/event_steps.h"
#include "mivo/core/runtime/paid/paid_step.h"
#include "mivo/core/runtime/runtime.h"
#include "mivo/ffi/handle_registry.h"
#include "mivo/testing/backend/paid_backend.h"
#include "mivo/testing/host_doubles.h"
#include "mivo/testing/library_installation.h"
#include "mivo/testing/paid_touch.h"
#include "mivo/windows/stored_identity.h"
#include "mivo_v1.h"

namespace mivo::paid_testing {

using namespace std::chrono_literals;

using SharedFakeClock = testing::FakeTimeHostClock;

struct Installation : testing::LibraryInstallation {
  testing::PaidBackend paid{backend};
  std::shared_ptr<testing::ScriptedAttestor> attestor =
      std::make_shared<testing::ScriptedAttestor>(testing::AttestorScript{.version = TpmPresence::none});
  std::shared_ptr<testing::RecordingTransport> lookup = std::make_shared<testing::RecordingTransport>(
      [](const HttpRequest&) -> TransportResult { return HttpResponse{.status = 503, .headers = {}, .body = {}}; });
  std::shared_ptr<testing::ScriptedPlatform> platform = std::make_shared<testing::ScriptedPlatform>(
      nullptr, DeviceFacts{}, attestor, lookup);
  bool paid_module = true;
  std::optional<PaidOverrides> overrides;

  Installation() : LibraryInstallation(17) {
    backend.set_config_edit([this](testing::ConfigSpec& spec) {
      if (!paid_module) spec.config_version = 2;  // a new version, not an equivocation
      for (testing::ModuleSpec& m : spec.modules)
        if (m.name == "paid_attribution" && !paid_module) {
          m.rule_enabled = false;
          m.basis_points = 0;
        }
    });
    paid.set_clock([this] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(fake.Now().time_since_epoch()).count();
    });
    store_paid_touch();
  }
  // The runtime goes before the paid routes and the platform it uses.
  ~Installation() { runtime.reset(); }

  mivo_handle start() {
    return LibraryInstallation::start(
        [this](WorkerParts& parts) {
          install_paid_steps(parts.seams,
                             PaidStepParts{.platform = platform,
                                           .startup_overrides = overrides,
                                           .environment = SdkEnvironment::production,
                                           .post_health = [](WorkerContext& c, const std::string& tpm_failure) {
                                             events_post_health(c, std::nullopt, tpm_failure);
                                           }});
        });
  }

  // Makes the installation's root identity and stores a paid touch bound to
  // it, as the referral claim does.
  void store_paid_touch() {
    windows::StoredIdentity identity(
        windows::IdentityServices{.store = store, .keys = keys, .protector = protector, .crypto = crypto,
                                  .queue_path = queue_file_path(dir.path()), .remove_queue_files = nullptr},
        backend.origin());
    const Checked<InstallationState, IdentityFailure> root = identity.load_local_state();
    ASSERT_TRUE(root.ok()) << root.failure().message.text();
    ASSERT_TRUE(attribution_touch_write(*store, testing::paid_touch_for(*root)).ok());
  }

  std::optional<PaidEvidenceStatus> status() {
    std::lock_guard lock(runtime->shared().state_lock);
    return runtime->shared().state.paid_evidence;
  }
  std::size_t decided() {
    const std::optional<PaidEvidenceStatus> s = status();
    if (!s) return 0;
    std::size_t n = 0;
    for (const PaidSubjectView& v : s->subjects) n += v.phase == "decided";
    return n;
  }
  std::size_t paid_requests() const {
    return backend.count("POST", testing::kPaidChallengeRoute) + backend.count("POST", testing::kPaidEvidenceRoute) +
           backend.count("POST", testing::kPendingConversionsRoute);
  }
  std::string snapshot(mivo_handle handle) {
    char* text = nullptr;
    if (mivo_diagnostic_snapshot(handle, &text) != MIVO_OK) return "";
    std::string out = text ? text : "";
    mivo_string_free(text);
    return out;
  }
};

}  // namespace mivo::paid_testing
