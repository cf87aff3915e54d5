// The attribution host that drives the attribution library for the service's
// whole life: it picks the server, starts the library once set-up is complete
// and the service runs, hands it the payable analytics events and confirms
// that the library stored them, keeps "attribution.json", logs a status line
// whenever the library's state changes, and passes the current campaign to
// the analytics hub. It runs on one thread of its own, woken by a ticker, by
// the service's state changes, by the hub and by the library's change
// callback. The library is reached through the small SDK and Client
// interfaces below, so tests drive the host with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "internal/attribution/host.h"
#include "internal/attribution/server.h"
#include "internal/mivo/client.h"

namespace norvale::attribution {

// A started runtime of the library, as the host uses it.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<mivo::AttributionTouch> AttributionTouch() = 0;
  virtual Result<mivo::DiagnosticSnapshot> DiagnosticSnapshot() = 0;
  virtual Error Shutdown(Duration timeout) = 0;
  virtual Result<mivo::StartupState> StartupState() = 0;
  virtual Error Track(std::string_view name) = 0;
};

// The loaded library.
class SDK {
 public:
  virtual ~SDK() = default;
  virtual Result<std::unique_ptr<Client>> Start(const mivo::Options& options, const mivo::BaseTransport& transport) = 0;
};

// The binding's library as an SDK.
std::shared_ptr<SDK> WrapLibrary(mivo::Library lib);

// "DEVELOPMENT" for 1, "STAGING" for 2, else "PRODUCTION".
std::string EnvironmentName(std::uint32_t environment);

// The file the host keeps in the data directory.
inline constexpr std::string_view kStateFile = "attribution.json";

struct KeyRecord {
  std::string appKey;
  std::string environment;
  bool operator==(const KeyRecord&) const = default;
};
void DescribeJson(json::Members& m, KeyRecord& r);

// "attribution.json": payable names not yet confirmed, names the library
// stored, and every (app key, environment) the library was started with.
struct State {
  std::vector<std::string> pending;
  std::vector<std::string> tracked;
  std::vector<KeyRecord> keys;
};
void DescribeJson(json::Members& m, State& r);

// Reads "attribution.json" in `dir` leniently; a missing file is an empty state.
Result<State> LoadState(const std::string& dir);

struct Config {
  // Loads the library; called at most once per run of the service.
  std::function<Result<std::shared_ptr<SDK>>()> load;
  std::string dir;  // holds attribution.json
  std::function<Error(std::string_view name, std::string_view data)> write;
  std::string data_dir;   // the library's own folder
  std::string handoff;    // the installer token file
  std::string overrides;  // development builds only: the paid-evidence overrides file
  std::string app_id;
  std::string app_version;
  std::uint32_t environment = 3;  // 1 development, 2 staging, 3 production
  Server built_in;
  std::string app_key_prefix;
  mivo::BaseTransport transport;
  std::function<void(const std::string& line)> log;
  Duration retry = std::chrono::seconds(60);
  Clock* clock = nullptr;  // the run context's when null
  // Tests only: called on the host's thread after every step.
  std::function<void()> stepped;

  bool development() const { return environment == 1; }
};

// The campaign of a touch: ("referral" | "paid", parameters), or an empty kind.
Campaign CampaignOf(const mivo::AttributionTouch& touch);

// The paid-evidence overrides file of a development build: none when missing;
// "not one object of the override schema" when it is not exactly that.
Result<std::optional<mivo::PaidEvidenceOverrides>> ReadOverrides(const std::string& path);

class LibraryHost final : public Host {
 public:
  explicit LibraryHost(Config cfg);

  void Payable(std::string_view event_name) override;
  Campaign CampaignDetails() override;
  void SetTouchChanged(std::function<void()> callback) override;
  void Apply(bool setup_complete, const store::RemoteConfig& config) override;
  void Run(const Context& ctx, Event& running) override;
  Event& Done() override { return done_; }

 private:
  void Step(bool started);
  void Record();
  void Save();
  void Start(const std::string& origin, const std::string& app_key);
  void Stop();
  void Track();
  void Confirm();
  void Report();
  void SetCampaign(const mivo::AttributionTouch& touch);
  void Status(const std::string& text);
  void Log(const std::string& text);

  const Config cfg_;
  const std::shared_ptr<Signal> wake_ = std::make_shared<Signal>();
  Event done_;

  std::mutex mu_;
  bool setup_ = false;                  // guarded by mu_
  store::RemoteConfig config_;          // guarded by mu_
  std::vector<std::string> accepted_;   // guarded by mu_
  Campaign campaign_;                   // guarded by mu_
  std::function<void()> touch_changed_; // guarded by mu_

  // The host's thread only.
  State st_;
  std::shared_ptr<SDK> library_;
  bool loaded_ = false;
  std::unique_ptr<Client> client_;
  Server server_;
  std::string status_;
  std::string start_err_;
  std::map<std::string, std::string> track_err_;
  std::string save_err_;
  bool dirty_ = false;
  std::map<std::string, std::uint64_t> admitted_;
};

}  // namespace norvale::attribution
