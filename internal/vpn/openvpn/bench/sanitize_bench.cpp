// SanitizeProfile over 500 catalogue-sized profiles, beside a plain line split
// of the same bytes as the baseline.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/vpn/openvpn/sanitize_profile.h"

namespace {

// The profiles differ only in their remote port, 1000 to 1499, and since these ports have four
// digits the 500 texts are equally long. Both benchmarks call this before their timed loop, so
// building the texts is not measured.
std::vector<std::string> Profiles() {
  std::vector<std::string> out;
  for (int i = 0; i < 500; ++i) {
    std::string p = "client\r\ndev tun\r\nproto udp\r\nremote 203.0.113.7 " + std::to_string(1000 + i) +
                    "\r\ncipher AES-128-CBC\r\nauth SHA1\r\nresolv-retry infinite\r\nnobind\r\npersist-key\r\n"
                    "persist-tun\r\nverb 3\r\n#comment line\r\n<ca>\r\n";
    for (int l = 0; l < 30; ++l) p += "MIIDQjCCAiqgAwIBAgIJAKxCU1X5Ol0AMA0GCSqGSIb3DQEBCwUAMA8xDTALBgNV\r\n";
    p += "</ca>\r\n<cert>\r\n";
    for (int l = 0; l < 20; ++l) p += "MIIDSjCCAjKgAwIBAgIQR6K1TrPjP3D4aPxK3nHCsjANBgkqhkiG9w0BAQsFADAP\r\n";
    p += "</cert>\r\n<key>\r\n";
    for (int l = 0; l < 25; ++l) p += "MIIOgYLFVLYMIowuvnhX2g8CGJYRJSYKWJygxbHgMvRNEpFPOLB2UCSFo0Lx8cPt\r\n";
    p += "</key>\r\n";
    out.push_back(std::move(p));
  }
  return out;
}

void BM_SanitizeProfile(benchmark::State& state) {
  auto profiles = Profiles();
  for (auto _ : state) {
    for (const auto& p : profiles) {
      auto got = norvale::vpn::openvpn::SanitizeProfile(p, "203.0.113.7");
      benchmark::DoNotOptimize(got);
    }
  }
  // One iteration works through the whole set, so the rate reads as profiles per second. The 500
  // must follow the loop count in Profiles().
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_SanitizeProfile);

// Baseline: split the same bytes at LF into views.
void BM_LineSplit(benchmark::State& state) {
  auto profiles = Profiles();
  for (auto _ : state) {
    for (const auto& p : profiles) {
      // The views point into `p` and copy no text. A fresh vector per profile keeps its growth
      // inside the measured time.
      std::vector<std::string_view> lines;
      std::string_view rest = p;
      while (!rest.empty()) {
        auto lf = rest.find('\n');
        lines.push_back(rest.substr(0, lf));
        // Without this break, `lf + 1` would wrap round to 0 and the loop would push the same rest
        // forever.
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
      }
      benchmark::DoNotOptimize(lines);
    }
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_LineSplit);

}  // namespace

BENCHMARK_MAIN();
