// The library through its C interface for the referral programme: a fresh
// platform root per installation with the data directory under it, the host
// layer's own composition (stored identity, software installation key, no
// TPM) over the scripted back end's C transport, and the back end's referral,
// activation and event routes; activations name the parent the referral
// routes attributed. The host clock and every wait of the worker (and of a
// waiting export) run on one fake clock, so nothing sleeps. The change kinds
// the host's onChange receives are recorded.
//
// The same folder and back end serve a restart: `shutdown` then `start` again
// (or a second start in a forked child on the folder the parent made).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "mivo/core/events/upload/testing/event_batch_endpoint.h"
#include "mivo/ffi/start.h"
#include "mivo/testing/backend/activation_route.h"
#include "mivo/testing/backend/referral_routes.h"
#include "mivo/testing/backend/scripted_backend.h"
#include "mivo/testing/host_doubles.h"
#include "mivo_v1.h"

namespace mivo::testing {

// The back end's app variant and the app the library starts as.
inline constexpr std::string_view kLibraryAppVariant = "norvale-windows";
inline constexpr std::string_view kLibraryAppId = "com.norvale.app";
// A waiting export's limit: long enough that the fake clock never reaches it
// while the fixture moves time for the worker.
inline constexpr std::uint32_t kLongWaitMs = 3'600'000;
// The installation the tests' referral code "ABCD2345" belongs to.
inline constexpr std::string_view kReferralParent = "ins_fedcba9876543210fedcba9876543210";

// The modules every configuration the back end serves switches.
struct LibraryModules {
  bool referrals = true;
  bool campaign_share_assets = true;
  // Off by default: a host without the paid routes would only see its
  // requests fail.
  bool paid_attribution = false;
};

// How `run_until` moves the fake clock: `step` after `looks` looks at a parked
// worker. `settled` looks at the condition only while the worker is parked, so
// the work that made it hold has ended too.
struct RunPace {
  std::chrono::seconds step{60};
  int looks = 20'000;
  bool settled = false;
};

// A test's store in front of the runtime's documents.
class StoreWrapper {
 public:
  virtual ~StoreWrapper() = default;
  virtual std::shared_ptr<const DocumentStore> wrap(std::shared_ptr<const DocumentStore> documents) = 0;
};

struct ReferralLibraryOptions {
  // The environment the library starts in: 1 development, 3 production.
  std::uint32_t environment = 3;
  // Serve the modules `set_modules` chooses; off, the back end serves its own
  // configuration (every canonical module with a counterpart on).
  bool chosen_modules = true;
  // Keeps the runtime's documents in memory instead of in the data directory
  // (the identity stays in the data directory).
  bool in_memory_documents = false;
  // Appended to the data directory's path in the text the host passes (a
  // trailing "/" or "./" names the same folder).
  std::string data_dir_spelling;
  RunPace pace;
  // Puts a store of the test's between the runtime and its documents at
  // every start; it outlives the library.
  StoreWrapper* wrap_store = nullptr;
};

class ReferralLibrary {
 public:
  explicit ReferralLibrary(ReferralLibraryOptions options = {}) : options_(options) {
    if (options_.in_memory_documents) documents_ = std::make_shared<MemoryDocumentStore>();
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-referral-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary platform root";
    root_ = pattern;
    data_dir_ = root_ + "/ProgramData/Norvale";
    std::filesystem::create_directories(data_dir_);
    activation = ActivationRoute::install(backend, std::string(kLibraryAppVariant));
    referral = ReferralRoutes::install(backend, std::string(kLibraryAppVariant));
    // Activation decisions name the parent the referral routes attributed.
    activation->set_parent_lookup([weak = std::weak_ptr<ReferralRoutes>(referral)](const std::string& id) {
      const std::shared_ptr<ReferralRoutes> routes = weak.lock();
      return routes ? routes->parent_of(id) : std::nullopt;
    });
    if (options_.chosen_modules) {
      backend.set_config_edit([this](ConfigSpec& spec) {
        std::lock_guard lock(lock_);
        spec.config_version = config_version_;
        for (ModuleSpec& m : spec.modules) {
          const auto set = [&](bool on) {
            m.rule_enabled = on;
            m.basis_points = on ? 10'000 : 0;
          };
          if (m.name == "referrals") set(modules_.referrals);
          if (m.name == "campaign_share_assets") set(modules_.campaign_share_assets);
          if (m.name == "paid_attribution") set(modules_.paid_attribution);
        }
      });
    }
  }
  ~ReferralLibrary() {
    shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ReferralLibrary(const ReferralLibrary&) = delete;
  ReferralLibrary& operator=(const ReferralLibrary&) = delete;

  // Changes the modules of the configurations served from now on; a change
  // also moves the configuration's version.
  void set_modules(LibraryModules modules) {
    std::lock_guard lock(lock_);
    modules_ = modules;
    ++config_version_;
  }

  // Starts the library on this installation's folder; 0 when the start
  // failed (the status is kept in `start_status`). `transport` replaces the
  // back end as the host transport when given.
  mivo_handle start(std::optional<std::string> startup_evidence_json = std::nullopt,
                    std::shared_ptr<RawHttpTransport> transport = nullptr) {
    cOptions o{};
    o.structSize = sizeof o;
    o.environment = options_.environment;
    o.keyScope = 1;
    o.serverOrigin = backend.origin().c_str();
    o.appKey = app_key_.c_str();
    o.appID = kLibraryAppId.data();
    o.appVersion = "2.4.0";
    const std::string data_dir_text = data_dir_ + options_.data_dir_spelling;
    o.dataDir = data_dir_text.c_str();
    o.startupEvidenceJSON = startup_evidence_json ? startup_evidence_json->c_str() : nullptr;
    o.onChange = &ReferralLibrary::on_change;
    o.userData = this;
    const cTransport c_transport = backend.c_transport();
    const ffi::HostFactory factory = [this, transport](windows::WindowsHostOptions options)
        -> Checked<RuntimeHost, windows::HostFailure> {
      // The host layer's own composition with this root's key folders and no
      // TPM, so the installation key is the software key under the root.
      options.key_folder = root_ + "/keys";
      options.protector_folder = root_ + "/protector";
      options.tcti = "device:" + root_ + "/no-tpm";
      if (transport) options.host_transport = transport;
      Checked<RuntimeHost, windows::HostFailure> host = windows::build_windows_host(std::move(options));
      if (host) host->clock = std::make_shared<FakeTimeHostClock>(fake);
      if (host && documents_) host->store = documents_;
      if (host && options_.wrap_store) host->store = options_.wrap_store->wrap(host->store);
      return host;
    };
    const ffi::WorkerPartsEdit on_fake_clock = [this](WorkerParts& parts) { parts.wait_clock = &fake; };
    handle = 0;
    start_status = ffi::start_with_transport(&o, &c_transport, &handle, factory, on_fake_clock);
    if (start_status != MIVO_OK) handle = 0;
    return handle;
  }

  // Shuts the running library down (once); its status, MIVO_OK when nothing
  // ran.
  std::int32_t shutdown() {
    if (handle == 0) return MIVO_OK;
    const std::int32_t status = mivo_shutdown(handle, 10'000);
    EXPECT_EQ(status, MIVO_OK);
    handle = 0;
    return status;
  }

  // Lets the worker run until `done` holds, moving time the pace's step
  // whenever the worker has stayed parked a while; false when it never did
  // within the given steps, or when nothing parked for ten seconds of real
  // time. `parked` is the number of timers that stand for a parked worker
  // (one more while a waiting export runs).
  template <class Done>
  bool run_until(Done&& done, int steps = 5, std::size_t parked = 1) {
    for (int i = 0;; ++i) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (int spin = 0; spin < options_.pace.looks;) {
        if (!options_.pace.settled && done()) return true;
        if (fake.WaitForTimers(parked, std::chrono::milliseconds(5))) {
          ++spin;
          if (options_.pace.settled && done()) return true;
        } else if (std::chrono::steady_clock::now() > give_up) {
          return done();
        }
        std::this_thread::yield();
      }
      if (i == steps) return false;
      fake.Advance(options_.pace.step);
    }
  }

  // Runs a waiting export on its own thread while the worker runs on the fake
  // clock; its status, or -1 when it never returned.
  std::int32_t call_and_wait(const std::function<std::int32_t()>& call, int steps = 5) {
    std::packaged_task<std::int32_t()> task(call);
    std::future<std::int32_t> result = task.get_future();
    std::thread caller(std::move(task));
    const bool answered = run_until(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, steps, 2);
    if (!answered) {
      ADD_FAILURE() << "the waiting export never returned";
      caller.detach();
      return -1;
    }
    caller.join();
    return result.get();
  }

  bool ready() { return view_of(mivo_get_startup_state).find("\"state\":\"ready\"") != std::string::npos; }
  std::string startup_state() { return view_of(mivo_get_startup_state); }
  std::string snapshot() { return view_of(mivo_diagnostic_snapshot); }

  // A view's text, or "status N" when the export refused.
  std::string view_of(std::int32_t (*get)(mivo_handle, char**)) {
    char* text = nullptr;
    const std::int32_t status = get(handle, &text);
    std::string out = status == MIVO_OK && text != nullptr ? std::string(text) : "status " + std::to_string(status);
    mivo_string_free(text);
    return out;
  }
  std::string share_assets(const char* campaign) {
    char* text = nullptr;
    const std::int32_t status = mivo_get_share_assets(handle, campaign, &text);
    std::string out = status == MIVO_OK && text != nullptr ? std::string(text) : "status " + std::to_string(status);
    mivo_string_free(text);
    return out;
  }

  std::size_t sent(std::string_view method, std::string_view path) const { return backend.count(method, path); }
  std::size_t activations() const { return sent("POST", kActivationRoute); }
  std::vector<BackendRequest> requests_to(std::string_view path) const {
    std::vector<BackendRequest> out;
    for (BackendRequest& r : backend.requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
  // The installation the back end registered first.
  std::string installation_id() const {
    const std::vector<std::string> ids = backend.installations();
    return ids.empty() ? std::string() : ids.front();
  }
  // Every event name the event route took, in arrival order.
  std::vector<std::string> delivered_events() const {
    std::vector<std::string> names;
    for (const ReceivedBatch& b : events.batches()) names.insert(names.end(), b.event_names.begin(), b.event_names.end());
    return names;
  }
  std::size_t delivered(std::string_view name) const {
    const std::vector<std::string> names = delivered_events();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  // The distinct IDs of the "app.activation" events the back end took.
  std::set<std::string> activation_events() const {
    std::set<std::string> ids;
    for (const ReceivedBatch& b : events.batches())
      for (std::size_t i = 0; i < b.event_names.size(); ++i)
        if (b.event_names[i] == "app.activation") ids.insert(b.event_ids[i]);
    return ids;
  }

  // The change kinds onChange received, first first.
  std::vector<std::uint32_t> changes() const {
    std::lock_guard lock(lock_);
    return changes_;
  }
  std::size_t changes_of(std::uint32_t kind) const {
    const std::vector<std::uint32_t> all = changes();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), kind));
  }

  const std::string& root() const { return root_; }
  const std::string& data_dir() const { return data_dir_; }

  norvale::FakeClock fake;
  ScriptedBackend backend{std::string(kLibraryAppId)};
  EventBatchEndpoint events{backend};
  std::shared_ptr<ActivationRoute> activation;
  std::shared_ptr<ReferralRoutes> referral;
  mivo_handle handle = 0;
  std::int32_t start_status = -1;

 private:
  static std::int32_t on_change(void* user_data, std::uint32_t kind) {
    auto* self = static_cast<ReferralLibrary*>(user_data);
    std::lock_guard lock(self->lock_);
    self->changes_.push_back(kind);
    return 0;
  }

  const ReferralLibraryOptions options_;
  std::shared_ptr<const DocumentStore> documents_;
  std::string root_;
  std::string data_dir_;
  const std::string app_key_{kTestAppKey};
  mutable std::mutex lock_;
  LibraryModules modules_;
  std::int64_t config_version_ = 1;
  std::vector<std::uint32_t> changes_;
};

// The installation is activated once the share assets answer.
inline bool library_activated(mivo_handle h) {
  char* text = nullptr;
  const std::int32_t status = mivo_get_share_assets(h, nullptr, &text);
  mivo_string_free(text);
  return status == MIVO_OK;
}

}  // namespace mivo::testing
