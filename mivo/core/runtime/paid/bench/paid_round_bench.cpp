// The cost of one evidence round without a TPM beside the two bare signed POSTs
// it makes, both against the scripted back end in memory; a round with the
// installation key and attestation key in a manufactured swtpm beside the
// round without a TPM (skipped where swtpm cannot start); and how long the
// paid sleep takes to give way to a queued command (reported, not asserted).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "mivo/core/runtime/paid/paid_round.h"
#include "mivo/core/runtime/paid/paid_test_bench.h"
#include "mivo/testing/backend/paid_backend.h"
#include "mivo/testing/swtpm/swtpm_fixture.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"
#include "mivo/windows/tpm_key_storage.h"
#include "mivo/windows/tpm_pcp.h"

namespace mivo {
namespace {

using paid_testing::kInstallationId;

void BM_RoundWithoutTpm(benchmark::State& state) {
  paid_testing::PaidBench b;
  testing::PaidBackend paid{b.backend};
  paid.set_installation_point(kInstallationId, b.c.installation->public_point);
  b.turn_on();
  std::uint64_t n = 0;
  for (auto _ : state) {
    WorkerPaidEnvironment env(b.c, b.state(), *b.platform, nullptr);
    const std::string key = "paid-install-bench-" + std::to_string(n++);
    PaidRoundResult result =
        submit_paid_evidence(env, kInstallationId, kInstallationId, key, SubjectPurpose::install, std::nullopt, {});
    if (result.kind != PaidRoundKind::decision) state.SkipWithError("round did not reach a decision");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RoundWithoutTpm);

constexpr std::string_view kTpmKeyName = "mivo.installation.paid-bench";

// The installation key held by a key provider (here: in the swtpm).
class ProviderIdentity final : public LocalIdentity {
 public:
  explicit ProviderIdentity(std::shared_ptr<const KeyProvider> keys) : keys_(std::move(keys)) {}
  Checked<InstallationState, IdentityFailure> load_local_state() override {
    return IdentityFailure{IdentityFailureKind::storage, Failure{"not loaded here"}};
  }
  std::shared_ptr<const InstallationKey> installation_key() const override {
    Checked<OpenedInstallationKey, KeyError> opened = keys_->open_key();
    return opened ? opened->key : nullptr;
  }

 private:
  std::shared_ptr<const KeyProvider> keys_;
};

// A manufactured swtpm in a private folder with the installation key created
// in it, and the attestor over it.
struct SwtpmInstallation {
  std::string root;
  std::unique_ptr<testing::SwtpmFixture> swtpm;
  std::shared_ptr<windows::WindowsKeyProvider> keys;
  std::shared_ptr<windows::PcpAttestor> attestor;
  P256Bytes point{};

  SwtpmInstallation() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-paidbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    std::filesystem::create_directory(root + "/state");
    swtpm = testing::SwtpmFixture::start_manufactured(root + "/state");
    if (!swtpm) return;
    auto storage = std::make_shared<windows::CombinedKeyStorage>(std::vector<std::shared_ptr<const windows::KeyStorage>>{
        std::make_shared<windows::TpmKeyStorage>(
            windows::TpmKeyStorageOptions{.tcti = swtpm->tcti(), .folder = root + "/tpm-keys"}),
        std::make_shared<windows::SoftwareKeyStorage>(windows::SoftwareKeyStorageOptions{
            .folder = root + "/sw-keys", .sealer = windows::user_key_sealer(root + "/protector")})});
    keys = std::make_shared<windows::WindowsKeyProvider>(std::string(kTpmKeyName), false, std::move(storage),
                                                         std::make_shared<windows::TctiTbs>(swtpm->tcti()),
                                                         windows::builtin_host_crypto());
    Checked<OpenedInstallationKey, KeyError> created = keys->create_key();
    if (!created.ok() || created->storage != KeyStorageKind::tpm) {
      swtpm.reset();
      return;
    }
    point = *created->key->public_key();
    attestor = std::make_shared<windows::PcpAttestor>(windows::PcpAttestorOptions{
        .key_name = std::string(kTpmKeyName),
        .pcp = std::make_shared<windows::TpmPcp>(
            windows::TpmPcpOptions{.tcti = swtpm->tcti(), .folder = root + "/tpm-keys"}),
        .tbs = std::make_shared<windows::TctiTbs>(swtpm->tcti()),
        .keys = keys,
        .privilege = [] { return windows::process_privilege_of(0); }});
  }
  ~SwtpmInstallation() {
    attestor.reset();
    keys.reset();
    swtpm.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

// A round with the keys in the swtpm: the attestation key is made in the
// first (untimed) round and reused after it, as the stored binding would make
// the worker do; the back end checks the certified attestation.
void BM_RoundWithSwtpm(benchmark::State& state) {
  SwtpmInstallation tpm;
  if (!tpm.attestor) {
    state.SkipWithError("a manufactured swtpm cannot start here");
    return;
  }
  paid_testing::PaidBench b;
  testing::PaidBackend paid{b.backend};
  b.c.host.identity = std::make_unique<ProviderIdentity>(tpm.keys);
  b.c.installation->public_point = tpm.point;
  b.c.installation->key_thumbprint = jwk_thumbprint(public_jwk_from_point(tpm.point), *b.crypto);
  b.backend.register_installation(kInstallationId, tpm.point);
  paid.set_installation_point(kInstallationId, tpm.point);
  const testing::ScriptedPlatform platform([](std::string_view, std::uint16_t) { return std::nullopt; }, DeviceFacts{},
                                           tpm.attestor, b.lookup);
  b.turn_on();
  std::uint64_t n = 0;
  std::optional<Bytes> binding;
  const auto round = [&] {
    WorkerPaidEnvironment env(b.c, b.state(), platform, nullptr);
    const std::string key = "paid-install-swtpm-" + std::to_string(n++);
    PaidRoundResult result =
        submit_paid_evidence(env, kInstallationId, kInstallationId, key, SubjectPurpose::install, binding, {});
    if (result.binding.kind == KeyBindingChange::Kind::replace) binding = result.binding.bytes;
    if (result.binding.kind == KeyBindingChange::Kind::clear) binding.reset();
    return result;
  };
  if (round().kind != PaidRoundKind::decision) {
    state.SkipWithError("the first round did not reach a decision");
    return;
  }
  for (auto _ : state) {
    PaidRoundResult result = round();
    if (result.kind != PaidRoundKind::decision) state.SkipWithError("round did not reach a decision");
    benchmark::DoNotOptimize(result);
  }
  std::size_t certified = 0;
  for (const testing::PaidEvidenceRecord& r : paid.evidence())
    certified += r.problem.empty() && r.attestation_status == "certified";
  state.counters["certified"] = static_cast<double>(certified);
}
BENCHMARK(BM_RoundWithSwtpm)->Unit(benchmark::kMillisecond);

// The baseline: the same two signed POSTs with fixed answers.
void BM_TwoBareSignedPosts(benchmark::State& state) {
  paid_testing::PaidBench b;
  const auto fixed = [](std::string body) {
    return [body](const testing::BackendRequest&) {
      return testing::BackendReply{.status = 200, .headers = {{"content-type", "application/json"}}, .body = body};
    };
  };
  b.backend.route("POST", "/bench/one", fixed("{}"));
  b.backend.route("POST", "/bench/two", fixed("{}"));
  b.turn_on();
  const std::string body(900, 'x');
  for (auto _ : state) {
    WorkerPaidEnvironment env(b.c, b.state(), *b.platform, nullptr);
    benchmark::DoNotOptimize(env.post_signed_json("/bench/one", "{\"a\":\"" + body.substr(0, 200) + "\"}"));
    benchmark::DoNotOptimize(env.post_signed_json("/bench/two", "{\"a\":\"" + body + "\"}"));
  }
}
BENCHMARK(BM_TwoBareSignedPosts);

// Wall time from queuing a command to the paid sleep returning, on the steady
// clock (no fake clock).
void BM_SleepWakesForQueuedCommand(benchmark::State& state) {
  paid_testing::PaidBench b;
  b.c.shared->wait_clock = nullptr;
  for (auto _ : state) {
    std::chrono::steady_clock::time_point woke;
    std::thread sleeper([&] {
      (void)paid_worker_sleep(*b.c.shared, 60'000);
      woke = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto queued = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(b.c.shared->state_lock);
      b.c.shared->state.commands.push_back(QueuedCommand{});
      b.c.shared->wake_worker(lock);
    }
    sleeper.join();
    state.SetIterationTime(std::chrono::duration<double>(woke - queued).count());
    std::lock_guard lock(b.c.shared->state_lock);
    b.c.shared->state.commands.clear();
  }
}
BENCHMARK(BM_SleepWakesForQueuedCommand)->UseManualTime()->Iterations(200);

}  // namespace
}  // namespace mivo

BENCHMARK_MAIN();
