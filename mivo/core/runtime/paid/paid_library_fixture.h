// A runtime over in-memory documents and keys, the scripted back end with its
// event and paid routes, and a scripted platform (no TPM 2.0), started through
// the same steps as the library and given a handle of the C interface. The
// paid touch is recorded in the shared state by the fixture until the
// referral claim records it. Every wait runs on the fake clock.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/clock.h"
#include "mivo/core/events/testing/queue_files.h"
#include "mivo/core/events/upload/testing/event_batch_endpoint.h"
#include "mivo/core/requests/worker_steps.h"
#include "mivo/core/runtime/events/event_steps.h"
#include "mivo/core/runtime/paid/paid_step.h"
#include "mivo/core/runtime/runtime.h"
#include "mivo/ffi/handle_registry.h"
#include "mivo/testing/backend/paid_backend.h"
#include "mivo/testing/host_doubles.h"
#include "mivo/windows/stored_identity.h"
#include "mivo_v1.h"

namespace mivo::paid_testing {

using namespace std::chrono_literals;

using SharedFakeClock = testing::FakeTimeHostClock;

struct Installation {
  norvale::FakeClock fake;
  testing::TempDir dir;
  std::shared_ptr<testing::MemoryDocumentStore> store = std::make_shared<testing::MemoryDocumentStore>();
  std::shared_ptr<testing::MemoryKeyProvider> keys = std::make_shared<testing::MemoryKeyProvider>();
  std::shared_ptr<testing::EntropyBoundProtector> protector = std::make_shared<testing::EntropyBoundProtector>();
  std::shared_ptr<testing::SeededCrypto> crypto = std::make_shared<testing::SeededCrypto>(17);
  testing::ScriptedBackend backend{"com.norvale.app"};
  testing::EventBatchEndpoint endpoint{backend};
  testing::PaidBackend paid{backend};
  std::shared_ptr<testing::ScriptedAttestor> attestor =
      std::make_shared<testing::ScriptedAttestor>(testing::AttestorScript{.version = TpmPresence::none});
  std::shared_ptr<testing::RecordingTransport> lookup = std::make_shared<testing::RecordingTransport>(
      [](const HttpRequest&) -> TransportResult { return HttpResponse{.status = 503, .headers = {}, .body = {}}; });
  std::shared_ptr<testing::ScriptedPlatform> platform = std::make_shared<testing::ScriptedPlatform>(
      nullptr, DeviceFacts{}, attestor, lookup);
  std::shared_ptr<Runtime> runtime;
  bool paid_module = true;
  std::optional<PaidOverrides> overrides;

  Installation() {
    backend.set_activated_at("2026-01-01T00:00:00Z");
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
  }

  mivo_handle start() {
    RuntimeHost host;
    host.crypto = crypto;
    host.clock = std::make_shared<SharedFakeClock>(fake);
    host.store = store;
    host.transport = backend.checked_transport();
    const std::string queue_path = queue_file_path(dir.path());
    host.identity = std::make_unique<windows::StoredIdentity>(
        windows::IdentityServices{.store = store, .keys = keys, .protector = protector, .crypto = crypto,
                                  .queue_path = queue_path, .remove_queue_files = nullptr},
        backend.origin());
    WorkerParts parts;
    parts.wait_clock = &fake;
    install_request_steps(parts.seams, RequestStepParts{.store = store});
    install_event_steps(parts.seams, EventStepParts{.queue_path = queue_path});
    install_paid_steps(parts.seams,
                       PaidStepParts{.platform = platform,
                                     .startup_overrides = overrides,
                                     .environment = SdkEnvironment::production,
                                     .post_health = [](WorkerContext& c, const std::string& tpm_failure) {
                                       events_post_health(c, std::nullopt, tpm_failure);
                                     }});
    RuntimeOptions options{.server_origin = backend.origin(), .app_key = "pk_test_0123456789",
                           .app_id = "com.norvale.app", .app_version = "2.4.0",
                           .environment = SdkEnvironment::production};
    auto started = runtime_start(std::move(options), std::move(host), nullptr, std::move(parts));
    if (!started.ok()) return 0;
    runtime = *started;
    {
      // Stands in for the referral claim that records a paid touch.
      std::lock_guard lock(runtime->shared().state_lock);
      runtime->shared().state.attribution_touch = PublishedTouch{.touch_kind = TouchKind::paid};
    }
    return ffi::HandleRegistry::instance().register_runtime({runtime, nullptr});
  }

  template <class Done>
  bool run_until(Done&& done, int minutes = 5) {
    for (int i = 0;; ++i) {
      for (int spin = 0; spin < 20'000; ++spin) {
        if (!fake.WaitForTimers(1)) return false;
        if (done()) return true;
        std::this_thread::yield();
      }
      if (i == minutes) return false;
      fake.Advance(60s);
    }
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
