// What one change of the filter set costs: ApplyProtection beside an atomic
// write of the same bytes the store keeps and a bare nft batch of the same
// table, measured in the same run. Runs in a network namespace of its own
// ("unshare -n ./vpn_protection_bench"); it refuses to run elsewhere.
#include <benchmark/benchmark.h>

#include "internal/vpn/protection.h"
#include "internal/vpn/protection_test_root.h"
#include "platform/fs/atomic_file.h"
#include "platform/wfp/nft_projection.h"
#include "platform/wfp/object_set.h"
#include "testing/netns/netns.h"

namespace norvale::vpn {
namespace {

namespace wfp = platform::wfp;

struct Setup {
  Setup() {
    if (auto err = norvale::testing::netns::PrepareOwnNamespace()) std::abort();
    root.SetPresent(root.Helper(), true);
    root.SetPresent(root.OpenVpn(), true);
    if (ApplyProtection(0x0006000001000000)) std::abort();
    set = *wfp::LoadObjectSet(root.Root());
    doc = wfp::EncodeObjectSet(set);
  }
  testing::ProtectionRoot root;
  wfp::ObjectSet set;
  std::string doc;
};

Setup& Shared() {
  static Setup s;
  return s;
}

void BM_ApplyProtection(benchmark::State& state) {
  Shared();
  for (auto _ : state)
    if (ApplyProtection(0x0006000001000000)) state.SkipWithError("apply failed");
}
BENCHMARK(BM_ApplyProtection)->Unit(benchmark::kMillisecond);

void BM_AtomicWriteOfTheStore(benchmark::State& state) {
  auto& s = Shared();
  std::string path = s.root.Root() + "/bench.json";
  for (auto _ : state)
    if (platform::WriteFileAtomic(path, s.doc, ".bench-")) state.SkipWithError("write failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.doc.size()));
}
BENCHMARK(BM_AtomicWriteOfTheStore)->Unit(benchmark::kMillisecond);

void BM_BareNftBatch(benchmark::State& state) {
  auto& s = Shared();
  std::string script = wfp::NftScript(s.set, {});
  for (auto _ : state)
    if (wfp::RunNft(script)) state.SkipWithError("nft failed");
}
BENCHMARK(BM_BareNftBatch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvale::vpn

BENCHMARK_MAIN();
