// Test doubles of the library's host interfaces: a clock the test moves, crypto
// with a fixed random source, an identity that answers as told, and a raw
// transport that answers with what the test scripts and records what it got.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mivo/core/host/host_clock.h"
#include "mivo/core/host/local_identity.h"
#include "mivo/core/platform/host/raw_transport.h"
#include "mivo/windows/openssl_crypto.h"

namespace mivo::testing {

class FakeHostClock final : public HostClock {
 public:
  explicit FakeHostClock(std::uint64_t monotonic_ms = 1'000'000) : monotonic_ms_(monotonic_ms) {}
  ClockReading now() const override { return {std::string("boot-1"), 1'700'000'000'000, monotonic_ms_.load()}; }
  void advance(std::uint64_t ms) { monotonic_ms_ += ms; }
  std::uint64_t monotonic_ms() const { return monotonic_ms_.load(); }

 private:
  std::atomic<std::uint64_t> monotonic_ms_;
};

// OpenSSL crypto whose random source repeats one byte.
class FixedRandomCrypto final : public HostCrypto {
 public:
  explicit FixedRandomCrypto(std::uint8_t fill) : fill_(fill) {}
  Sha256Digest sha256(ByteView data) const override { return real_.sha256(data); }
  bool p256_public_key_is_valid(P256Coordinate x, P256Coordinate y) const override {
    return real_.p256_public_key_is_valid(x, y);
  }
  bool es256_verify(P256Point p, ByteView m, Es256Signature s) const override { return real_.es256_verify(p, m, s); }
  void fill_random(std::span<std::uint8_t> buffer) const override {
    for (std::uint8_t& b : buffer) b = fill_;
  }

 private:
  windows::OpensslHostCrypto real_;
  std::uint8_t fill_;
};

class FixedIdentity final : public LocalIdentity {
 public:
  explicit FixedIdentity(Checked<InstallationState, IdentityFailure> answer) : answer_(std::move(answer)) {}
  Checked<InstallationState, IdentityFailure> load_local_state() override { return answer_; }

 private:
  Checked<InstallationState, IdentityFailure> answer_;
};

// A fresh first-install state with a fixed key point.
InstallationState test_installation_state();

struct RecordedRequest {
  std::string method;
  std::string url;
  std::string header_block;
  std::string body;
};

class ScriptedRawTransport final : public RawHttpTransport {
 public:
  using Script = std::function<RawResult(const RawRequest&)>;
  explicit ScriptedRawTransport(Script script) : script_(std::move(script)) {}
  RawResult send(const RawRequest& request) override;
  std::vector<RecordedRequest> requests() const;

 private:
  Script script_;
  mutable std::mutex lock_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace mivo::testing
