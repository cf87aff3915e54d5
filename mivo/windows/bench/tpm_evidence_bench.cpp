// The TPM evidence on a manufactured swtpm: attestation-key creation,
// credential activation, ReadPublic with Certify, and a whole round that
// reuses the attestation key beside one that creates it. Skipped where swtpm
// cannot start.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "mivo/core/paid/tpm/tpm_evidence.h"
#include "mivo/testing/swtpm/swtpm_fixture.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"
#include "mivo/windows/tpm_key_storage.h"
#include "mivo/windows/tpm_pcp.h"
#include "testing/tpm/tpm_verifier.h"

namespace {

using namespace mivo;
using namespace mivo::windows;

// A manufactured swtpm with an installation key already in place and an attestor on top of it. A
// non-null `attestor` is the sign that every step of the constructor succeeded.
struct Tpm {
  std::string root;
  std::unique_ptr<testing::SwtpmFixture> swtpm;
  std::unique_ptr<PcpAttestor> attestor;

  Tpm() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-tpmbench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    std::filesystem::create_directory(root + "/state");
    swtpm = testing::SwtpmFixture::start_manufactured(root + "/state");
    if (!swtpm) return;
    auto storage = std::make_shared<CombinedKeyStorage>(std::vector<std::shared_ptr<const KeyStorage>>{
        std::make_shared<TpmKeyStorage>(TpmKeyStorageOptions{.tcti = swtpm->tcti(), .folder = root + "/tpm-keys"}),
        std::make_shared<SoftwareKeyStorage>(SoftwareKeyStorageOptions{
            .folder = root + "/sw-keys", .sealer = user_key_sealer(root + "/protector")})});
    // The provider and the attestor below use the same key name and reach the same swtpm, and the
    // TPM storage and TpmPcp share the "tpm-keys" folder. These must stay in step for the attestor
    // to find the key created here.
    auto keys = std::make_shared<WindowsKeyProvider>("mivo.installation.bench", false, std::move(storage),
                                                     std::make_shared<TctiTbs>(swtpm->tcti()), builtin_host_crypto());
    // The installation key has to exist before the attestor is built. If it cannot be created,
    // swtpm is stopped and `attestor` stays null, so ready() turns the benchmark away just as it
    // does when swtpm did not start.
    if (!keys->create_key().ok()) {
      swtpm.reset();
      return;
    }
    attestor = std::make_unique<PcpAttestor>(PcpAttestorOptions{
        .key_name = "mivo.installation.bench",
        .pcp = std::make_shared<TpmPcp>(TpmPcpOptions{.tcti = swtpm->tcti(), .folder = root + "/tpm-keys"}),
        .tbs = std::make_shared<TctiTbs>(swtpm->tcti()),
        .keys = std::move(keys),
        .privilege = [] { return process_privilege_of(0); }});
  }
  ~Tpm() {
    // Torn down from the top: the attestor, whose parts were built on swtpm's connection settings,
    // then swtpm, and last the folder with its state.
    attestor.reset();
    swtpm.reset();
    std::filesystem::remove_all(root);
  }
  // Marks the benchmark as skipped when it returns false. The caller must then return at once,
  // because the benchmarks dereference `attestor` without another test.
  bool ready(benchmark::State& state) const {
    if (!attestor) state.SkipWithError("swtpm cannot start here");
    return attestor != nullptr;
  }
};

const Sha256Digest kStatement{};

void BM_AttestationKeyCreate(benchmark::State& state) {
  Tpm tpm;
  if (!tpm.ready(state)) return;
  // All iterations use one attestor, so each creation after the first follows an earlier one on
  // the same TPM.
  for (auto _ : state) benchmark::DoNotOptimize(tpm.attestor->create_attestation_key());
}

void BM_Activation(benchmark::State& state) {
  Tpm tpm;
  if (!tpm.ready(state)) return;
  const Bytes ek = *tpm.attestor->ek_public();
  // The order matters: the activation blob is made from this TPM's endorsement key and from the
  // binding of the attestation key created here. Both must come from the TPM that later activates
  // the blob.
  const Bytes binding = *tpm.attestor->create_attestation_key();
  norvale::testing::TpmVerifier verifier;
  const Bytes blob = *verifier.make_activation("bench", ek, binding);
  // The verifier's work is done before the loop. The same blob is activated again each time, so
  // the timing covers the TPM side alone.
  for (auto _ : state) benchmark::DoNotOptimize(tpm.attestor->activate_credential(blob));
}

void BM_ReadPublicAndCertify(benchmark::State& state) {
  Tpm tpm;
  if (!tpm.ready(state)) return;
  (void)tpm.attestor->create_attestation_key();
  // The attestation key was created once before the loop, so its cost is not part of this figure.
  for (auto _ : state) benchmark::DoNotOptimize(assemble_tpm_evidence(*tpm.attestor, std::nullopt, kStatement));
}

void BM_RoundReusingTheKey(benchmark::State& state) {
  Tpm tpm;
  if (!tpm.ready(state)) return;
  // Handing this binding to tpm_prepare is the one difference from the round that creates the key.
  // The gap between the two results is therefore what reuse saves.
  const Bytes binding = *tpm.attestor->create_attestation_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tpm_prepare(std::nullopt, *tpm.attestor, binding));
    benchmark::DoNotOptimize(assemble_tpm_evidence(*tpm.attestor, std::nullopt, kStatement));
  }
}

void BM_RoundCreatingTheKey(benchmark::State& state) {
  Tpm tpm;
  if (!tpm.ready(state)) return;
  for (auto _ : state) {
    // No binding is passed, so the round starts without a known attestation key.
    benchmark::DoNotOptimize(tpm_prepare(std::nullopt, *tpm.attestor, std::nullopt));
    benchmark::DoNotOptimize(assemble_tpm_evidence(*tpm.attestor, std::nullopt, kStatement));
  }
}

}  // namespace

// Wall time again, since the TPM's work is done by swtpm and not by this thread.
BENCHMARK(BM_AttestationKeyCreate)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Activation)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPublicAndCertify)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundReusingTheKey)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundCreatingTheKey)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
