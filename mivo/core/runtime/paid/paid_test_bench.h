// A worker context for the paid step's tests: a scripted clock whose wall and
// monotonic readings move apart, a fake clock for every wait, documents in
// memory, an in-memory installation key registered with a scripted back end,
// and a scripted platform (no TPM 2.0, a look-up transport that records).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "mivo/core/config/cache.h"
#include "mivo/core/identity/documents.h"
#include "mivo/core/runtime/paid/paid_step.h"
#include "mivo/core/wire/checks/public_jwk.h"
#include "mivo/testing/backend/scripted_backend.h"
#include "mivo/testing/host_doubles.h"
#include "mivo/testing/paid_touch.h"
#include "mivo/testing/config_states.h"

namespace mivo::paid_testing {

// Both readings are in milliseconds. They start far apart, so a wall time used where a monotonic
// one belongs gives a plainly wrong timer.
inline constexpr std::uint64_t kWall = 1'700'000'000'000;  // 2023-11-14T22:13:20Z
inline constexpr std::uint64_t kMonotonic = 1'000'000;
inline const std::string kInstallationId = "ins_0123456789abcdef0123456789abcdef";

// A fresh configuration whose deadlines lie an hour ahead of the given readings.
inline ConfigState config_with(std::uint64_t wall, std::uint64_t monotonic, const std::vector<std::string>& on) {
  return testing::test_config_with(on, {.wall_ms = wall, .monotonic_ms = monotonic});
}

// Gives the worker the key held by the bench's provider. It keeps only a reference, so the
// provider must outlive it.
class BenchIdentity final : public LocalIdentity {
 public:
  explicit BenchIdentity(testing::MemoryKeyProvider& keys) : keys_(keys) {}
  // Always fails: the bench puts the installation into the context itself, and a reload gets its
  // state from CountingResets.
  Checked<InstallationState, IdentityFailure> load_local_state() override {
    return IdentityFailure{IdentityFailureKind::storage, Failure{"not loaded here"}};
  }
  // Opens the key on each call and caches nothing, so a key deleted during a test is gone at the
  // next request and null is returned.
  std::shared_ptr<const InstallationKey> installation_key() const override {
    Checked<OpenedInstallationKey, KeyError> opened = keys_.open_key();
    return opened ? opened->key : nullptr;
  }

 private:
  testing::MemoryKeyProvider& keys_;
};

// Resets that make a new root (no installation ID yet), counted.
class CountingResets final : public IdentityResets {
 public:
  explicit CountingResets(InstallationState next) : next_(std::move(next)) {}
  // Recorded here and not in reset_local_state, so each reset that is begun adds exactly one
  // entry.
  Checked<void, IdentityFailure> begin_reset(RootResetReason reason) override {
    reasons.push_back(reason);
    return {};
  }
  Checked<InstallationState, IdentityFailure> reset_local_state(RootResetReason) override { return next_; }
  std::vector<RootResetReason> reasons;

 private:
  InstallationState next_;
};

// Do not copy or move a bench: the platform, the routes and the health callback hold its address,
// and the context points at its clock for waits. The context is declared after the key provider
// and the back end, so it is destroyed before the things it refers to.
struct PaidBench {
  std::shared_ptr<testing::ScriptedHostClock> clock =
      std::make_shared<testing::ScriptedHostClock>(ClockReading{std::string("boot-1"), kWall, kMonotonic});
  // Separate from the scripted clock, so a wait inside a run does not move the readings that tests
  // compare timers with.
  norvale::FakeClock waits;
  std::shared_ptr<testing::SeededCrypto> crypto = std::make_shared<testing::SeededCrypto>(11);
  std::shared_ptr<testing::MemoryDocumentStore> store = std::make_shared<testing::MemoryDocumentStore>();
  testing::ScriptedBackend backend{"com.norvale.app"};
  testing::MemoryKeyProvider keys;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::ScriptedAttestor> attestor =
      std::make_shared<testing::ScriptedAttestor>(testing::AttestorScript{.version = TpmPresence::none}, log);
  std::shared_ptr<testing::RecordingTransport> lookup = std::make_shared<testing::RecordingTransport>(
      [](const HttpRequest&) -> TransportResult { return HttpResponse{.status = 503, .headers = {}, .body = {}}; }, log);
  // Read by the platform at each route query, so a test can set it after construction; empty means
  // no route.
  std::optional<RouteInterface> route;
  std::shared_ptr<testing::ScriptedPlatform> platform = std::make_shared<testing::ScriptedPlatform>(
      [this](std::string_view, std::uint16_t) { return route; }, DeviceFacts{}, attestor, lookup, log);
  std::shared_ptr<CountingResets> resets;
  WorkerContext c;
  std::shared_ptr<PaidStep> step;
  std::vector<std::string> health;
  // Scripted answers of the paid routes, by path; without one a route answers
  // 503 "unavailable".
  std::map<std::string, std::deque<testing::BackendReply>, std::less<>> replies;

  explicit PaidBench(std::optional<PaidOverrides> overrides = std::nullopt,
                     SdkEnvironment environment = SdkEnvironment::development) {
    // The key comes first because the thumbprint, the identity and the back end's registration
    // below all depend on it.
    const OpenedInstallationKey key = *keys.create_key();
    c.shared = std::make_shared<RuntimeShared>(clock, crypto, nullptr);
    c.shared->wait_clock = &waits;
    c.host.crypto = crypto;
    c.host.clock = clock;
    c.host.transport = backend.checked_transport();
    c.host.identity = std::make_unique<BenchIdentity>(keys);
    c.host.store = store;
    c.settings = {.server_origin = backend.origin(), .app_key = "pk_test", .app_key_fingerprint = "",
                  .app_id = "com.norvale.app", .app_version = "1.0.0", .environment = environment};
    InstallationState s;
    s.bootstrap_generation = "generation-1";
    s.public_point = *key.key->public_key();
    s.key_thumbprint = jwk_thumbprint(public_jwk_from_point(s.public_point), *crypto);
    s.privacy_support_code = "unused";
    s.privacy_code_registered = true;
    // Copied before the installation record is filled in below. The state after a reset therefore
    // has a new generation but no installation ID; the order of these steps is what makes it so.
    InstallationState next = s;
    next.bootstrap_generation = "generation-2";
    resets = std::make_shared<CountingResets>(next);
    // The worker sees only the interface; the bench keeps the concrete type so that tests can read
    // the recorded reasons.
    c.resets = resets;
    s.installation = InstallationRecord{.installation_id = kInstallationId, .product_family_id = "pf",
                                        .app_variant_id = "av", .personal_link = "https://r.example.test/r/ABCDEFGH",
                                        .referral_code = "ABCDEFGH"};
    c.installation = std::move(s);
    // The state has been moved into the context by now, so the public point is read from there and
    // not from the local.
    backend.register_installation(kInstallationId, c.installation->public_point);
    for (const std::string_view path : {"/v1/paid-evidence/challenges", "/v1/paid-evidence",
                                        "/v1/paid-evidence/pending-conversions"}) {
      // The handler holds its own copy of the path and looks up the answers when a request
      // arrives, so tests can queue them after construction.
      backend.route("POST", path, [this, p = std::string(path)](const testing::BackendRequest&) {
        auto it = replies.find(p);
        if (it == replies.end() || it->second.empty())
          return testing::BackendReply{.status = 503, .headers = {}, .body = R"({"error":"unavailable"})"};
        testing::BackendReply r = std::move(it->second.front());
        // Each answer serves one request; once the queue is empty the route goes back to 503.
        it->second.pop_front();
        return r;
      });
    }
    // No store is passed, so the step falls back to the worker host's, which is the same store the
    // tests read and write.
    step = install_paid_steps(c.seams, PaidStepParts{.platform = platform,
                                                     .store = nullptr,
                                                     .startup_overrides = std::move(overrides),
                                                     .environment = environment,
                                                     .post_health = [this](WorkerContext&, const std::string& text) {
                                                       health.push_back(text);
                                                     }});
    configure({"sdk", "paid_attribution"});
  }

  void configure(std::vector<std::string> on) {
    // The deadlines follow the present readings, so call this again after moving the clock past
    // them.
    const ClockReading now = clock->now();
    c.config.state = config_with(now.wall_ms, now.monotonic_ms, std::move(on));
  }
  // Stores a paid touch for the installation, as the referral claim does, and
  // lets the worker read it back.
  void touch_paid() {
    // Throws because a missing touch would let tests that expect no requests pass for the wrong
    // reason. The write changes only the store; the worker learns of the touch from the load that
    // follows.
    if (!attribution_touch_write(*store, testing::paid_touch_for(*c.installation)).ok()) throw std::runtime_error("paid touch not stored");
    worker_load_attribution(c);
  }
  // The worker turning the step on as a configuration application does.
  void turn_on() {
    // The seam resets the step but does not arm the timer; that is the worker's part, done here on
    // the next line.
    c.seams.paid_reset(c, true);
    c.paid_evidence_timer = now();
  }
  void reply(std::string_view path, std::uint32_t status, std::string body) {
    replies[std::string(path)].push_back(
        testing::BackendReply{.status = status, .headers = {{"content-type", "application/json"}}, .body = std::move(body)});
  }
  // Runs the step whether or not the timer is due, so tests that care about the timer have to
  // check it themselves.
  void run() { c.seams.paid_evidence(c); }
  std::uint64_t now() const { return clock->now().monotonic_ms; }
  std::size_t posts(std::string_view path) const { return backend.count("POST", path); }
  std::optional<PaidEvidenceStatus> status() const {
    // Copies the status under the lock, so the caller holds a snapshot that later runs do not
    // change.
    std::lock_guard lock(c.shared->state_lock);
    return c.shared->state.paid_evidence;
  }
  PaidStepState& state() { return step->state; }
};

}  // namespace mivo::paid_testing
