// Cost of the evidence hashes over a full evidence object: the canonical text,
// the digest and the TPM statement, beside a plain nlohmann dump of the same
// value followed by one SHA-256 (the floor a non-canonical form would cost).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <string>

#include "mivo/core/paid/canonical/canonical.h"
#include "mivo/core/paid/canonical/evidence_payload.h"

namespace {

// Uses OpenSSL's real SHA-256, because hashing is part of what the benchmarks time.
class OpenSslSha final : public mivo::HostCrypto {
 public:
  mivo::Sha256Digest sha256(mivo::ByteView data) const override {
    mivo::Sha256Digest out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
  }
  // Refuses every key and signature, and fill_random leaves its buffer untouched, so this object
  // suits hashing only.
  bool p256_public_key_is_valid(mivo::P256Coordinate, mivo::P256Coordinate) const override { return false; }
  bool es256_verify(mivo::P256Point, mivo::ByteView, mivo::Es256Signature) const override { return false; }
  void fill_random(std::span<std::uint8_t>) const override {}
};

// Builds one evidence value with fixed contents, look-up and device signals included, so both
// benchmarks work on the same input.
mivo::JsonValue full_evidence() {
  static const mivo::IpLookupResult lookup{.status = mivo::LookupStatus::ok,
                                           .provider = mivo::LookupProviderKind{},
                                           .ip = "192.0.2.1",
                                           .country_code = "DE",
                                           .flags = mivo::IpLookupFlags{false, false, false, true, false},
                                           .response_sha256 = std::string(43, 'h'),
                                           .looked_up_at = "2026-12-17T07:00:00Z"};
  static const mivo::WindowsDeviceSignals signals{};
  return mivo::evidence_to_json_value({.challenge_id = "pch_0123456789abcdef0123456789abcdef",
                                       .installation_id = "ins_0123456789abcdef0123456789abcdef",
                                       .purpose = mivo::SubjectPurpose::install,
                                       .subject_id = "ins_0123456789abcdef0123456789abcdef",
                                       .observed_ip = "192.0.2.1",
                                       .route_gate = mivo::RouteGate::direct,
                                       .ip_lookup = lookup,
                                       .device_signals = signals});
}

// Times three steps a round: canonical text, digest, statement hash. SHA-256 runs twice, over the
// labelled text and over the 108-byte statement that a 43-character nonce gives.
void BM_CanonicalDigestStatement(benchmark::State& state) {
  const OpenSslSha crypto;
  // Built before the loop, so its cost is not in the timing.
  const mivo::JsonValue value = full_evidence();
  const std::string nonce(43, 'n');
  for (auto _ : state) {
    mivo::Checked<std::string> text = mivo::evidence_canonical_text(value);
    const std::string digest = mivo::evidence_digest(crypto, *text);
    // Keeps the compiler from dropping a result that nothing reads.
    benchmark::DoNotOptimize(mivo::evidence_tpm_statement(crypto, nonce, digest));
  }
}
BENCHMARK(BM_CanonicalDigestStatement);

void BM_BaselineDumpAndSha256(benchmark::State& state) {
  const OpenSslSha crypto;
  const mivo::JsonValue value = full_evidence();
  for (auto _ : state) {
    // Without an indent, dump gives compact text. No label, sorting step or base64 is added, so
    // the gap between the two benchmarks is the price of the canonical form and the statement.
    const std::string text = value.dump();
    benchmark::DoNotOptimize(crypto.sha256(mivo::as_bytes(text)));
  }
}
BENCHMARK(BM_BaselineDumpAndSha256);

}  // namespace

BENCHMARK_MAIN();
