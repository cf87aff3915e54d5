// The ground the referral worker steps' tests stand on: a bootstrapped
// installation whose key is registered at a scripted back end on
// "https://backend.test", a scripted clock, seeded crypto, the documents in
// memory behind a store of the test's own, an identity holding the key that
// records activations, and identity resets that go no further. A test's bench
// derives from it, calls `prepare` with its store and installs its own routes,
// configuration and steps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/core/host/installation_key.h"
#include "mivo/core/host/local_identity.h"
#include "mivo/core/runtime/worker.h"
#include "mivo/testing/backend/scripted_backend.h"
#include "mivo/testing/host_doubles.h"

namespace mivo::testing::referral_worker {

inline constexpr std::uint64_t kWall = 1'700'000'000'000;
inline constexpr std::uint64_t kStart = 1'000'000;
inline constexpr std::uint64_t kConfigLifeMs = 3'600'000;
inline const std::string kInstallationId = "ins_0123456789abcdef0123456789abcdef";
inline const std::string kVariant = "avr_variant";

// The installation key (or none) and the activations recorded; loading
// answers `load_failure`.
class KeyIdentity final : public LocalIdentity {
 public:
  Checked<InstallationState, IdentityFailure> load_local_state() override { return load_failure; }
  Checked<void, IdentityFailure> record_activation(InstallationState& state, std::string_view time) override {
    recorded.emplace_back(time);
    if (!state.activated_at) state.activated_at = std::string(time);
    return {};
  }
  std::shared_ptr<const InstallationKey> installation_key() const override { return key; }
  std::shared_ptr<const InstallationKey> key;
  std::vector<std::string> recorded;
  IdentityFailure load_failure{IdentityFailureKind::storage, Failure{"not loaded here"}};
};

// Records the reasons of identity resets and goes no further.
class RecordingResets final : public IdentityResets {
 public:
  Checked<void, IdentityFailure> begin_reset(RootResetReason reason) override {
    reasons.push_back(reason);
    return IdentityFailure{IdentityFailureKind::storage, Failure{"reset not stored"}};
  }
  Checked<InstallationState, IdentityFailure> reset_local_state(RootResetReason) override {
    return IdentityFailure{IdentityFailureKind::storage, Failure{"reset not stored"}};
  }
  std::vector<RootResetReason> reasons;
};

struct WorkerGround {
  std::shared_ptr<ScriptedHostClock> clock =
      std::make_shared<ScriptedHostClock>(ClockReading{std::string("1"), kWall, kStart});
  std::shared_ptr<MemoryDocumentStore> memory = std::make_shared<MemoryDocumentStore>();
  MemoryKeyProvider keys;
  OpenedInstallationKey opened = *keys.create_key();
  ScriptedBackend backend{"com.norvale.app"};
  KeyIdentity* identity = nullptr;
  std::shared_ptr<RecordingResets> resets = std::make_shared<RecordingResets>();
  WorkerContext c;

  // Registers the key and fills the context's host, origin and installation
  // (with `personal_link`) over `store`; the configuration and steps are the
  // test's.
  void prepare(std::shared_ptr<const DocumentStore> store, std::string personal_link) {
    backend.register_installation(kInstallationId, *opened.key->public_key());
    auto crypto = std::make_shared<SeededCrypto>(5);
    c.shared = std::make_shared<RuntimeShared>(clock, crypto, nullptr);
    c.host.crypto = crypto;
    c.host.clock = clock;
    c.host.store = std::move(store);
    c.host.transport = backend.checked_transport();
    auto owned = std::make_unique<KeyIdentity>();
    owned->key = opened.key;
    identity = owned.get();
    c.host.identity = std::move(owned);
    c.resets = resets;
    c.settings.server_origin = backend.origin();
    c.installation = test_installation_state();
    c.installation->installation = InstallationRecord{.installation_id = kInstallationId,
                                                      .product_family_id = "pf",
                                                      .app_variant_id = kVariant,
                                                      .personal_link = std::move(personal_link),
                                                      .referral_code = "ABCDEFGH"};
  }
};

}  // namespace mivo::testing::referral_worker
