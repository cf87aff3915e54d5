// validate_sdk_config on a configuration of 100 modules, beside its floor: the
// 100 SHA-256 digests of the rollout buckets alone.
#include <benchmark/benchmark.h>

#include <string>

#include "mivo/core/config/contract.h"
#include "mivo/core/config/testing/config_generator.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"

namespace {

std::string hundred_modules() {
  mivo::testing::ConfigSpec spec = mivo::testing::config_spec_for(mivo::testing::test_binding());
  // The bound is the size of the list, so modules already in the spec count towards the 100.
  for (int i = 0; spec.modules.size() < 100; ++i) {
    spec.modules.push_back(mivo::testing::ModuleSpec{.name = "feature.m" + std::to_string(i), .basis_points = 5'000});
  }
  return mivo::testing::generate_config(spec);
}

void BM_ValidateSdkConfig100Modules(benchmark::State& state) {
  const mivo::testing::OpenSslHostCrypto crypto;
  const std::string body = hundred_modules();
  for (auto _ : state) {
    auto config = mivo::validate_sdk_config(crypto, body);
    // Without this, a refused configuration would be timed as if it had been fully validated.
    if (!config) state.SkipWithError("configuration refused");
    benchmark::DoNotOptimize(config);
  }
  // Lets the report show throughput in bytes of configuration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ValidateSdkConfig100Modules);

void BM_Baseline100Sha256(benchmark::State& state) {
  const mivo::testing::OpenSslHostCrypto crypto;
  const std::string input = "MIVO-ROLLOUT-V1";
  // Built once outside the timed loop, so only hashing is measured. The zero bytes separate the
  // parts, and all 100 digests use this same message.
  std::string message = input + '\0' + std::string(mivo::testing::kTestInstallationId) + '\0' + "feature.m00";
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      // Keeps the compiler from dropping digests nobody reads.
      benchmark::DoNotOptimize(crypto.sha256(mivo::as_bytes(message)));
    }
  }
}
BENCHMARK(BM_Baseline100Sha256);

}  // namespace

BENCHMARK_MAIN();
