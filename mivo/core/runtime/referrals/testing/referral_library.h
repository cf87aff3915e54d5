// The library through its C interface on a data directory of its own under a
// temporary platform root, with the software installation key and the file
// store, against the scripted back end with the referral, activation and
// event batch routes; every wait of the worker runs on a fake clock.
// The code "ABCD2345" belongs to `kReferralParent`; activations name the
// parent the installation was attributed to.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "mivo/core/events/upload/testing/event_batch_endpoint.h"
#include "mivo/ffi/start.h"
#include "mivo/testing/backend/activation_route.h"
#include "mivo/testing/backend/referral_routes.h"
#include "mivo/testing/backend/scripted_backend.h"
#include "mivo/testing/host_doubles.h"
#include "mivo_v1.h"

namespace mivo::testing {

inline constexpr std::string_view kReferralVariant = "norvale-windows";
inline constexpr std::string_view kReferralParent = "ins_fedcba9876543210fedcba9876543210";

struct ReferralFolderLibrary {
  norvale::FakeClock fake;
  std::string root;
  std::string data_dir;
  ScriptedBackend backend{"com.norvale.app"};
  EventBatchEndpoint endpoint{backend};
  std::shared_ptr<ReferralRoutes> referral = ReferralRoutes::install(backend, std::string(kReferralVariant));
  std::shared_ptr<ActivationRoute> activation = ActivationRoute::install(backend, std::string(kReferralVariant));
  // Replaces the data directory's documents for the runtime's own use (the
  // identity stays in the data directory) when set before `start`.
  std::shared_ptr<const DocumentStore> documents;

  ReferralFolderLibrary() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-referral-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    data_dir = root + "/ProgramData/Norvale";
    std::filesystem::create_directories(data_dir);
    backend.set_activated_at(std::nullopt);
    referral->add_code("ABCD2345", std::string(kReferralParent));
    activation->set_parent_lookup([r = referral.get()](const std::string& id) { return r->parent_of(id); });
  }
  ~ReferralFolderLibrary() { std::filesystem::remove_all(root); }
  ReferralFolderLibrary(const ReferralFolderLibrary&) = delete;
  ReferralFolderLibrary& operator=(const ReferralFolderLibrary&) = delete;

  // Starts the library on the data directory through the start export's own
  // composition, with the host clock and every wait on `fake` and `evidence`
  // as its start-up evidence; `transport` replaces the back end as the host
  // transport when given. 0 when the start failed.
  mivo_handle start(const char* evidence = nullptr, std::shared_ptr<RawHttpTransport> transport = nullptr) {
    cOptions o{};
    o.structSize = sizeof o;
    o.environment = 1;
    o.keyScope = 1;
    o.serverOrigin = backend.origin().c_str();
    o.appKey = kTestAppKey.data();
    o.appID = "com.norvale.app";
    o.appVersion = "2.4.0";
    o.dataDir = data_dir.c_str();
    o.startupEvidenceJSON = evidence;
    const cTransport c_transport = backend.c_transport();
    const ffi::HostFactory factory = [this, transport](windows::WindowsHostOptions options)
        -> Checked<RuntimeHost, windows::HostFailure> {
      options.key_folder = root + "/keys";
      options.protector_folder = root + "/protector";
      options.tcti = "device:" + root + "/no-tpm";
      if (transport) options.host_transport = transport;
      Checked<RuntimeHost, windows::HostFailure> host = windows::build_windows_host(std::move(options));
      if (host) host->clock = std::make_shared<FakeTimeHostClock>(fake);
      if (host && documents) host->store = documents;
      return host;
    };
    mivo_handle h = 0;
    if (ffi::start_with_transport(&o, &c_transport, &h, factory, [this](WorkerParts& parts) {
          parts.wait_clock = &fake;
        }) != MIVO_OK) {
      return 0;
    }
    return h;
  }

  // Lets the worker run until `done` holds, looking again while the worker is
  // parked on the fake clock and moving the clock a second after each round
  // of looks; false when it never did within `seconds`.
  template <class Done>
  bool run_until(Done&& done, int seconds = 600) {
    for (int i = 0;; ++i) {
      for (int spin = 0; spin < 2'000; ++spin) {
        if (!fake.WaitForTimers(1)) return false;
        if (done()) return true;
        std::this_thread::yield();
      }
      if (i == seconds) return false;
      fake.Advance(std::chrono::seconds(1));
    }
  }

  // The distinct IDs of the "app.activation" events the back end took.
  std::set<std::string> activation_events() const {
    std::set<std::string> ids;
    for (const ReceivedBatch& b : endpoint.batches())
      for (std::size_t i = 0; i < b.event_names.size(); ++i)
        if (b.event_names[i] == "app.activation") ids.insert(b.event_ids[i]);
    return ids;
  }
};

// The installation is activated once the share assets answer.
inline bool library_activated(mivo_handle h) {
  char* text = nullptr;
  const std::int32_t status = mivo_get_share_assets(h, nullptr, &text);
  mivo_string_free(text);
  return status == MIVO_OK;
}

}  // namespace mivo::testing
