// Test doubles of the library's host interfaces: a document store in memory
// with injected failures, clocks the test moves, crypto with a fixed or seeded
// random source, P-256 keys in memory, an entropy-bound protector, recording
// transports, a scripted platform, attestor and platform key, and an identity
// that answers as told. The doubles of one test can share one `CallLog`, so a
// test sees the order of calls across interfaces. Every double may be used from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "mivo/core/host/document_store.h"
#include "mivo/core/host/host_clock.h"
#include "mivo/core/host/host_platform.h"
#include "mivo/core/host/installation_key.h"
#include "mivo/core/host/local_identity.h"
#include "mivo/core/host/secret_protector.h"
#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/platform/host/raw_transport.h"
#include "mivo/windows/openssl_crypto.h"

namespace mivo::testing {

// One line per call: "<interface>.<operation>" and, where it tells calls apart,
// a space and the argument ("store.write customer_user").
class CallLog {
 public:
  void record(std::string entry);
  std::vector<std::string> entries() const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::vector<std::string> entries_;
};

// Records into `log` when there is one.
void log_call(const std::shared_ptr<CallLog>& log, std::string entry);

enum class StoreOp : std::uint8_t { read, write, remove };

// Documents in memory under the real name rule and limits. A failure can be
// injected for an operation on a name at its n-th call (1-based, counted per
// operation and name) or at every call (n = 0); the failing call changes nothing.
class MemoryDocumentStore final : public DocumentStore {
 public:
  explicit MemoryDocumentStore(std::shared_ptr<CallLog> log = nullptr) : log_(std::move(log)) {}
  Checked<std::optional<Bytes>, StoreError> read(std::string_view name, std::uint64_t max_bytes) const override;
  Checked<void, StoreError> write(std::string_view name, ByteView bytes) const override;
  Checked<void, StoreError> remove(std::string_view name) const override;

  void fail(StoreOp op, std::string name, int nth, StoreError error);
  std::optional<Bytes> document(std::string_view name) const;

 private:
  struct Injection {
    StoreOp op;
    std::string name;
    int nth;
    StoreError error;
  };
  std::optional<StoreError> injected(StoreOp op, std::string_view name) const;

  std::shared_ptr<CallLog> log_;
  mutable std::mutex lock_;
  mutable std::map<std::string, Bytes, std::less<>> documents_;
  std::vector<Injection> injections_;
  mutable std::map<std::pair<StoreOp, std::string>, int> calls_;
};

// A clock whose boot identity, wall time and monotonic time the test moves
// apart: the wall clock can jump back, the monotonic one restarts at a reboot.
class ScriptedHostClock final : public HostClock {
 public:
  explicit ScriptedHostClock(ClockReading start = {std::string("1"), 1'700'000'000'000, 1'000'000},
                             std::shared_ptr<CallLog> log = nullptr)
      : reading_(std::move(start)), log_(std::move(log)) {}
  ClockReading now() const override;
  void advance(std::uint64_t ms);  // both clocks
  void set_wall(std::uint64_t wall_ms);
  void advance_monotonic(std::uint64_t ms);
  void reboot(std::optional<std::string> boot_id, std::uint64_t monotonic_ms);

 private:
  mutable std::mutex lock_;
  ClockReading reading_;
  std::shared_ptr<CallLog> log_;
};

class FakeHostClock final : public HostClock {
 public:
  explicit FakeHostClock(std::uint64_t monotonic_ms = 1'000'000) : monotonic_ms_(monotonic_ms) {}
  ClockReading now() const override { return {std::string("boot-1"), 1'700'000'000'000, monotonic_ms_.load()}; }
  void advance(std::uint64_t ms) { monotonic_ms_ += ms; }
  std::uint64_t monotonic_ms() const { return monotonic_ms_.load(); }

 private:
  std::atomic<std::uint64_t> monotonic_ms_;
};

// The host clock over a test's fake clock: both read the same fake time, so a
// test that moves the fake clock moves what the library reads as well.
class FakeTimeHostClock final : public HostClock {
 public:
  explicit FakeTimeHostClock(const norvale::FakeClock& clock) : clock_(clock) {}
  ClockReading now() const override {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    return {std::string("boot-1"),
            static_cast<std::uint64_t>(duration_cast<milliseconds>(clock_.Now().time_since_epoch()).count()),
            static_cast<std::uint64_t>(duration_cast<milliseconds>(clock_.Steady().time_since_epoch()).count())};
  }

 private:
  const norvale::FakeClock& clock_;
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

// OpenSSL crypto whose random bytes are a repeatable stream from a seed
// (SHA-256 of the seed and a block counter).
class SeededCrypto final : public HostCrypto {
 public:
  explicit SeededCrypto(std::uint64_t seed, std::shared_ptr<CallLog> log = nullptr) : seed_(seed), log_(std::move(log)) {}
  Sha256Digest sha256(ByteView data) const override;
  bool p256_public_key_is_valid(P256Coordinate x, P256Coordinate y) const override;
  bool es256_verify(P256Point p, ByteView m, Es256Signature s) const override;
  void fill_random(std::span<std::uint8_t> buffer) const override;

 private:
  windows::OpensslHostCrypto real_;
  std::uint64_t seed_;
  std::shared_ptr<CallLog> log_;
  mutable std::mutex lock_;
  mutable std::uint64_t block_ = 0;
};

enum class KeyOp : std::uint8_t { open, create, remove, sign };

// The installation key in memory: a real P-256 key made at create, signing
// real ES256 signatures. A key object of a key that was deleted or replaced
// since signs `key_not_found`, as a key deleted behind the library's back does.
class MemoryKeyProvider final : public KeyProvider {
 public:
  explicit MemoryKeyProvider(KeyStorageKind storage = KeyStorageKind::software, std::shared_ptr<CallLog> log = nullptr);
  ~MemoryKeyProvider() override;
  Checked<OpenedInstallationKey, KeyError> open_key() const override;
  Checked<OpenedInstallationKey, KeyError> create_key() const override;
  Checked<void, KeyError> delete_key() const override;

  // The next call of `op` fails with `error`.
  void fail_next(KeyOp op, KeyError error);
  bool has_key() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  KeyStorageKind storage_;
  std::shared_ptr<CallLog> log_;
};

// Protects by binding to the entropy only (no user, no secret key): the blob is
// a marker, the entropy's digest and the data masked. Another entropy, a
// changed byte or a foreign blob reads as `secret_unreadable`.
class EntropyBoundProtector final : public SecretProtector {
 public:
  explicit EntropyBoundProtector(std::shared_ptr<CallLog> log = nullptr) : log_(std::move(log)) {}
  Checked<Bytes, SecretError> protect(ByteView data, ByteView entropy) const override;
  Checked<Bytes, SecretError> unprotect(ByteView protected_bytes, ByteView entropy) const override;
  std::string_view name() const override { return "dpapi_user"; }
  // The next protect (true) or unprotect (false) fails with `error`.
  void fail_next(bool protect, SecretError error);

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex lock_;
  mutable std::optional<SecretError> protect_failure_;
  mutable std::optional<SecretError> unprotect_failure_;
};

struct SentRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  HttpHeaderList headers;
  Bytes body;
};

// The host transport interface: records each request, answers as scripted.
class RecordingTransport final : public HttpTransport {
 public:
  using Script = std::function<TransportResult(const HttpRequest&)>;
  explicit RecordingTransport(Script script, std::shared_ptr<CallLog> log = nullptr)
      : script_(std::move(script)), log_(std::move(log)) {}
  TransportResult send(const HttpRequest& request) override;
  std::vector<SentRequest> requests() const;

 private:
  Script script_;
  std::shared_ptr<CallLog> log_;
  mutable std::mutex lock_;
  std::vector<SentRequest> requests_;
};

// A platform key answering from its members; `responses` are handed out in
// order, one per submitted command, and the commands kept.
class ScriptedPlatformKey final : public TpmPlatformKey {
 public:
  ScriptedPlatformKey(TpmKeyReference object, TpmKeyReference handle, std::vector<Checked<Bytes, TpmStatus>> responses,
                      std::shared_ptr<CallLog> log = nullptr);
  TpmKeyReference handle_object() const override;
  TpmKeyReference key_handle() const override;
  Checked<Bytes, TpmStatus> submit_command(ByteView command) const override;
  std::vector<Bytes> commands() const;

 private:
  TpmKeyReference object_;
  TpmKeyReference handle_;
  std::shared_ptr<CallLog> log_;
  mutable std::mutex lock_;
  mutable std::vector<Checked<Bytes, TpmStatus>> responses_;
  mutable std::vector<Bytes> commands_;
};

// An attestor answering from the script's members.
struct AttestorScript {
  Checked<TpmPresence, TpmStatus> version = TpmPresence::tpm20;
  std::optional<std::uint32_t> manufacturer;
  Checked<bool, TpmStatus> privileged = true;
  Checked<bool, TpmStatus> key_in_tpm = true;
  Checked<Bytes, TpmStatus> ek_public = Bytes{};
  std::vector<Bytes> ek_certificates;
  Checked<bool, TpmStatus> attestation_key_exists = false;
  Checked<Bytes, TpmStatus> created_attestation_key = Bytes{};
  Checked<void, TpmStatus> deleted_attestation_key;
  std::function<Checked<Bytes, TpmStatus>(ByteView)> activate;
  std::function<Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus>()> platform_key;
};

class ScriptedAttestor final : public TpmAttestor {
 public:
  explicit ScriptedAttestor(AttestorScript script, std::shared_ptr<CallLog> log = nullptr)
      : script_(std::move(script)), log_(std::move(log)) {}
  Checked<TpmPresence, TpmStatus> tpm_version() const override;
  std::optional<std::uint32_t> manufacturer_id() const override;
  Checked<bool, TpmStatus> is_privileged() const override;
  Checked<bool, TpmStatus> key_in_tpm() const override;
  Checked<Bytes, TpmStatus> ek_public() const override;
  std::vector<Bytes> ek_certificates() const override;
  Checked<bool, TpmStatus> open_attestation_key() const override;
  Checked<Bytes, TpmStatus> create_attestation_key() const override;
  Checked<void, TpmStatus> delete_attestation_key() const override;
  Checked<Bytes, TpmStatus> activate_credential(ByteView blob) const override;
  Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus> open_platform_key() const override;

 private:
  AttestorScript script_;
  std::shared_ptr<CallLog> log_;
};

// A platform answering from its members; it lends out its attestor and
// look-up transport.
class ScriptedPlatform final : public HostPlatform {
 public:
  ScriptedPlatform(std::function<std::optional<RouteInterface>(std::string_view, std::uint16_t)> routes,
                   DeviceFacts facts, std::shared_ptr<const TpmAttestor> attestor,
                   std::shared_ptr<HttpTransport> lookup, std::shared_ptr<CallLog> log = nullptr);
  std::optional<RouteInterface> route_interface(std::string_view host, std::uint16_t port) const override;
  DeviceFacts device_signals() const override;
  const TpmAttestor& tpm() const override;
  HttpTransport& lookup_transport() const override;

 private:
  std::function<std::optional<RouteInterface>(std::string_view, std::uint16_t)> routes_;
  DeviceFacts facts_;
  std::shared_ptr<const TpmAttestor> attestor_;
  std::shared_ptr<HttpTransport> lookup_;
  std::shared_ptr<CallLog> log_;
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

// Lets a worker on `fake` run until `done` holds, moving time a minute
// whenever it is parked; false when it never did within `minutes`. `looks` is
// how often `done` is asked while the worker is parked before time moves.
template <class Done>
bool run_worker_until(norvale::FakeClock& fake, Done&& done, int minutes, int looks) {
  using namespace std::chrono_literals;
  for (int i = 0;; ++i) {
    for (int look = 0; look < looks; ++look) {
      if (!fake.WaitForTimers(1)) return false;
      if (done()) return true;
      std::this_thread::yield();
    }
    if (i == minutes) return false;
    fake.Advance(60s);
  }
}

}  // namespace mivo::testing
