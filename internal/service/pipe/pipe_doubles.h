// Test doubles of the services behind the pipe: a controller, catalogue,
// analytics hub, remote configuration and network whose answers a test sets
// and whose calls it reads back, plus a gate that holds calls until the test
// opens it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "internal/service/pipe/services.h"

namespace norvale::service::pipe::testing {

// Holds every caller of Enter until Open; lets a test wait until n are held.
class Gate {
 public:
  // Counts the arrival and wakes waiters before it sleeps itself, so a test blocked in WaitEntered
  // sees the caller that is about to be held. After Open, later callers are still counted but pass
  // straight through.
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    // Held callers and waiting tests share one condition variable with different conditions.
    // Waking just one could pick a held caller, whose condition is still false, and leave the test
    // asleep.
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  // Nothing sets open_ back to false, so one call frees the callers held now and those still to
  // come. A test must open the gate before it joins a thread that depends on a held call.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Total arrivals, not callers held at the moment: it is not lowered when a caller leaves.
  int entered_ = 0;
  bool open_ = false;
};

// State-changing calls go through Record, which logs them in calls; Snapshot is only counted, and
// Persistent leaves no trace. The data members are open to the test, which must lock mu itself
// while other threads may still be calling.
class FakeController : public Controller {
 public:
  controller::Snapshot Snapshot() override {
    std::lock_guard lock(mu);
    // Counted before the answer is chosen, so the first call passes 1 to next_snapshot. That
    // function runs with mu held and must not call this controller or lock mu, since std::mutex is
    // not recursive.
    ++snapshots;
    if (next_snapshot) return next_snapshot(snapshots);
    return snapshot;
  }
  store::Persistent Persistent() override {
    std::lock_guard lock(mu);
    return saved;
  }
  Error Connect(const store::Intent& intent) override { return Record("connect", [&] { connected = intent; }); }
  Error Disconnect() override { return Record("disconnect", [] {}); }
  Error Setup() override { return Record("setup", [] {}); }
  Error Settings(const std::map<std::string, bool>& changes) override {
    return Record("settings", [&] { settings = changes; });
  }
  // A fetched map {"a": true} leaves applied as {"a": true} but saved.config as {"a": true,
  // "applied": true}, so a test can tell which of the two a method answered with.
  Error Config(const ConfigMap& fetched) override {
    return Record("config", [&] {
      applied = fetched;
      saved.config = fetched;
      saved.config["applied"] = true;  // the controller's own view differs from the fetched map
    });
  }

  std::mutex mu;
  controller::Snapshot snapshot{.state = "disconnected", .mode = "fastest"};
  // When set, answers the n-th Snapshot call (counting from 1).
  std::function<controller::Snapshot(int n)> next_snapshot;
  int snapshots = 0;
  store::Persistent saved;
  Error fail;  // returned by every state-changing call when set
  std::vector<std::string> calls;
  store::Intent connected;
  std::map<std::string, bool> settings;
  ConfigMap applied;

 private:
  // The name is logged before fail is looked at, so a refused call still appears in calls, while
  // connected, settings, applied and saved keep their former values. The change runs under mu and
  // must not lock it again.
  Error Record(const char* call, const std::function<void()>& change) {
    std::lock_guard lock(mu);
    calls.emplace_back(call);
    if (fail) return fail;
    change();
    return {};
  }
};

class FakeProvider : public Provider {
 public:
  Result<std::vector<catalogue::Server>> Catalogue(const Context&, bool bound) override {
    // The gate comes before the lock: a caller held with mu taken would keep a second one from
    // finishing, and the test from reading bounds meanwhile.
    if (gate) gate->Enter();
    std::lock_guard lock(mu);
    // Recorded ahead of the failure check, so a failing call also leaves its entry.
    bounds.push_back(bound);
    if (fail) return fail;
    return servers;
  }
  std::mutex mu;
  std::vector<catalogue::Server> servers;
  Error fail;
  std::vector<bool> bounds;
  // Not owned; null lets calls through unheld. A gate set here must outlive the calls that enter
  // it.
  Gate* gate = nullptr;
};

class FakeAnalytics : public AnalyticsHandler {
 public:
  Result<json::Value> Handle(const Context&, std::string_view p) override {
    // Copied because the view need not outlive the call; each call overwrites the one before.
    params = std::string(p);
    if (fail) return fail;
    return result;
  }
  std::string params;
  json::Value result;
  Error fail;
};

class FakeConfiguration : public Configuration {
 public:
  Result<ConfigMap> FetchConfig(const Context&, bool bound) override {
    if (gate) gate->Enter();
    std::lock_guard lock(mu);
    bounds.push_back(bound);
    if (fail) return fail;
    return fetched;
  }
  // Admits https URLs under allowed_prefix.
  bool ResourceAllowed(std::string_view url, const ConfigMap&) override { return url.starts_with(allowed_prefix); }

  std::mutex mu;
  ConfigMap fetched;
  Error fail;
  std::vector<bool> bounds;
  // Compared as plain text. The closing slash ends the host name, so a longer host that merely
  // begins with cdn.example does not match.
  std::string allowed_prefix = "https://cdn.example/";
  Gate* gate = nullptr;
};

class FakeNetwork : public Network {
 public:
  struct Fetch {
    std::string url;
    // Empty when the caller passed a null pointer, which keeps "no headers given" apart from an
    // empty header set.
    std::optional<network::Header> headers;
    bool bound = false;
    std::int64_t limit = 0;
    network::AllowFunc allow;
    std::string protocol;  // tunnel fetches
  };

  network::FetchResult FetchAllowedHeaders(const Context&, std::string_view url, const network::Header* extra,
                                           bool bound, std::int64_t limit, const network::AllowFunc& allow) override {
    if (gate) gate->Enter();
    std::lock_guard lock(mu);
    std::optional<network::Header> headers;
    if (extra != nullptr) headers = *extra;
    // The allow function is stored but not called, so the answer comes back even for a URL it
    // would refuse; a test can call the stored copy to check it.
    fetches.push_back({.url = std::string(url), .headers = headers, .bound = bound, .limit = limit, .allow = allow});
    return answer;
  }
  network::FetchResult FetchTunnel(const Context&, std::string_view url, std::string_view protocol,
                                   std::int64_t limit) override {
    std::lock_guard lock(mu);
    fetches.push_back({.url = std::string(url), .limit = limit, .protocol = std::string(protocol)});
    return answer;
  }
  // ipify answers only without an ip and ipstack only with one, so "ipify" with an ip falls
  // through to the error.
  Result<network::GeoRequest> SelfGeoRequest(std::string_view provider, std::string_view ip) override {
    if ((provider == "" || provider == "ip_api") && ip.empty()) return network::GeoRequest{.url = kIpApiUrl};
    if (provider == "ipify" && ip.empty()) return network::GeoRequest{.url = "https://ipify.test/?format=json"};
    if (provider == "ipstack" && !ip.empty()) {
      return network::GeoRequest{
          .url = "https://ipstack.test/iplookup/ipstack_api.php?ip=" + std::string(ip),
          .headers = network::Header{{"Origin", "https://ipstack.test"}, {"Referer", "https://ipstack.test/"}}};
    }
    return Error::New("unknown self geo provider");
  }
  Result<std::int64_t> Probe(const Context&, std::string_view address, bool bound) override {
    if (gate) gate->Enter();
    std::lock_guard lock(mu);
    probes.emplace_back(std::string(address), bound);
    if (probe_fail) return probe_fail;
    return latency;
  }

  static constexpr const char* kIpApiUrl =
      "http://ipapi.test/json/"
      "?fields=status,message,country,countryCode,regionName,city,zip,timezone,query,proxy,hosting,mobile,isp,org,as";

  std::mutex mu;
  network::FetchResult answer;
  std::vector<Fetch> fetches;
  std::vector<std::pair<std::string, bool>> probes;
  std::int64_t latency = 0;
  Error probe_fail;
  Gate* gate = nullptr;
};

// All five doubles and a handler over them.
struct Services {
  FakeController controller;
  FakeProvider provider;
  FakeAnalytics analytics;
  FakeConfiguration configuration;
  FakeNetwork network;
};

}  // namespace norvale::service::pipe::testing
