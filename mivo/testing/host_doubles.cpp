/*
 * Implements test doubles for the host interfaces: document store, clock, crypto, installation
 * key, secret protector, transports, attestor and platform. Host operations that take a `CallLog`
 * usually write their entry first, before any check or failure, so rejected calls show up in the
 * log too. After that, a double with mutable state takes its own mutex, looks for an injected
 * failure and only then does its work or answers from a script. The mutexes are not recursive, so
 * scripts run after the lock is released, and private helpers that touch shared state rely on the
 * caller holding it. Inspection methods such as `requests`, `document` and `has_key` return copies
 * or plain values and leave no log entry.
 */
#include "mivo/testing/host_doubles.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

namespace mivo::testing {

InstallationState test_installation_state() {
  InstallationState s;
  s.bootstrap_generation = "3b8f2c1e-5d4a-4f6b-9c7d-0e1f2a3b4c5d";
  s.key_thumbprint = "cn-I_WNMClehiVp51i_0VpOENW1upEerA8sEam5hn-s";
  // Byte i holds the value i, giving a recognisable pattern that is the same in each run; it was
  // not taken from a generated key.
  for (std::size_t i = 0; i < s.public_point.size(); ++i) s.public_point[i] = static_cast<std::uint8_t>(i);
  s.privacy_support_code = "ABCDEFGHJK";
  s.root_reset_reason = RootResetReason::first_install;
  return s;
}

// The request is copied into owned strings before the script runs, so the record does not depend
// on the caller's buffers. The inner scope drops the lock first: a script may call `requests()`
// without deadlock and already finds the current request there.
RawResult ScriptedRawTransport::send(const RawRequest& request) {
  {
    std::lock_guard lock(lock_);
    requests_.push_back({std::string(request.method), std::string(request.url), std::string(request.header_block),
                         std::string(request.body.begin(), request.body.end())});
  }
  return script_(request);
}

// Returns a copy taken under the lock, so a test can walk it while other threads keep sending.
std::vector<RecordedRequest> ScriptedRawTransport::requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

}  // namespace mivo::testing

// ---------------------------------------------------------------------------
// The call log and the doubles of the host interfaces.

namespace mivo::testing {

void CallLog::record(std::string entry) {
  std::lock_guard lock(lock_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> CallLog::entries() const {
  std::lock_guard lock(lock_);
  return entries_;
}

void CallLog::clear() {
  std::lock_guard lock(lock_);
  entries_.clear();
}

// A null log is accepted, which lets the doubles call this without checking; the entry text is
// still built by the caller.
void log_call(const std::shared_ptr<CallLog>& log, std::string entry) {
  if (log) log->record(std::move(entry));
}

// --- document store --------------------------------------------------------

namespace {

constexpr StoreError kInvalidName{.kind = StoreErrorKind::invalid_name, .io_code = 22};
constexpr StoreError kTooLarge{.kind = StoreErrorKind::document_too_large, .io_code = 0};

// Joins with one space: "store.read" and "a" give "store.read a".
std::string with_name(std::string_view op, std::string_view name) {
  std::string out(op);
  out += ' ';
  out += name;
  return out;
}

}  // namespace

// The caller must hold `lock_`, because this changes `calls_` and reads `injections_` without
// locking. Matching injections are not used up, and the first one registered wins. With nth = 2
// for a write of "a", the first write passes, the second fails and the third passes again.
std::optional<StoreError> MemoryDocumentStore::injected(StoreOp op, std::string_view name) const {
  // A new map entry starts at 0, so the first call gives n = 1. Counting runs from the store's
  // first call, not from the injection: after two writes, an injection with nth = 1 for that name
  // no longer fires. Calls turned away before this point, for a bad name or an oversized write,
  // are not counted.
  const int n = ++calls_[{op, std::string(name)}];
  for (const Injection& i : injections_) {
    if (i.op == op && i.name == name && (i.nth == 0 || i.nth == n)) return i.error;
  }
  return std::nullopt;
}

Checked<std::optional<Bytes>, StoreError> MemoryDocumentStore::read(std::string_view name,
                                                                    std::uint64_t max_bytes) const {
  log_call(log_, with_name("store.read", name));
  if (!document_name_valid(name)) return kInvalidName;
  std::lock_guard lock(lock_);
  if (auto failure = injected(StoreOp::read, name)) return *failure;
  const auto it = documents_.find(name);
  // A missing document is a successful read holding an empty optional, so callers can tell it from
  // a store error.
  if (it == documents_.end()) return std::optional<Bytes>{};
  // A document of exactly `max_bytes` is still returned. This check comes after the injection
  // lookup, so a read that is too large has already been counted.
  if (it->second.size() > max_bytes) return kTooLarge;
  return std::optional<Bytes>(it->second);
}

Checked<void, StoreError> MemoryDocumentStore::write(std::string_view name, ByteView bytes) const {
  log_call(log_, with_name("store.write", name));
  if (!document_name_valid(name)) return kInvalidName;
  // Checked before the lock and the injection lookup, so an oversized write reports its size error
  // even when a failure is injected for that call.
  if (bytes.size() > kMaxDocumentBytes) return kTooLarge;
  std::lock_guard lock(lock_);
  if (auto failure = injected(StoreOp::write, name)) return *failure;
  // Replaces the whole document, with an owned copy of the bytes.
  documents_.insert_or_assign(std::string(name), Bytes(bytes.begin(), bytes.end()));
  return {};
}

Checked<void, StoreError> MemoryDocumentStore::remove(std::string_view name) const {
  log_call(log_, with_name("store.delete", name));
  if (!document_name_valid(name)) return kInvalidName;
  std::lock_guard lock(lock_);
  if (auto failure = injected(StoreOp::remove, name)) return *failure;
  // Removing an absent name succeeds. The transparent comparator lets `find` take the view
  // directly, and erasing by iterator avoids building a string key.
  if (auto it = documents_.find(name); it != documents_.end()) documents_.erase(it);
  return {};
}

// Injections are only ever added, so one with nth = 0 stays in force for the life of the store.
void MemoryDocumentStore::fail(StoreOp op, std::string name, int nth, StoreError error) {
  std::lock_guard lock(lock_);
  injections_.push_back({op, std::move(name), nth, error});
}

// Looks at the stored bytes without logging, name checks or counting, so a test can inspect a
// document without shifting which call an injection hits.
std::optional<Bytes> MemoryDocumentStore::document(std::string_view name) const {
  std::lock_guard lock(lock_);
  const auto it = documents_.find(name);
  if (it == documents_.end()) return std::nullopt;
  return it->second;
}

// --- clock -----------------------------------------------------------------

ClockReading ScriptedHostClock::now() const {
  log_call(log_, "clock.now");
  std::lock_guard lock(lock_);
  return reading_;
}

// Both times move under one lock, so `now()` cannot return a reading with only one of them
// advanced.
void ScriptedHostClock::advance(std::uint64_t ms) {
  std::lock_guard lock(lock_);
  reading_.wall_ms += ms;
  reading_.monotonic_ms += ms;
}

void ScriptedHostClock::set_wall(std::uint64_t wall_ms) {
  std::lock_guard lock(lock_);
  reading_.wall_ms = wall_ms;
}

void ScriptedHostClock::advance_monotonic(std::uint64_t ms) {
  std::lock_guard lock(lock_);
  reading_.monotonic_ms += ms;
}

// Wall time is left alone. From wall 1'700'000'000'000 and monotonic 1'000'000, `reboot("2", 500)`
// keeps the wall value and drops monotonic to 500. An empty `boot_id` is stored as it is, giving
// readings without a boot identity.
void ScriptedHostClock::reboot(std::optional<std::string> boot_id, std::uint64_t monotonic_ms) {
  std::lock_guard lock(lock_);
  reading_.boot_id = std::move(boot_id);
  reading_.monotonic_ms = monotonic_ms;
}

// --- crypto ----------------------------------------------------------------

Sha256Digest SeededCrypto::sha256(ByteView data) const {
  log_call(log_, "crypto.sha256");
  return real_.sha256(data);
}

bool SeededCrypto::p256_public_key_is_valid(P256Coordinate x, P256Coordinate y) const {
  log_call(log_, "crypto.p256_public_key_is_valid");
  return real_.p256_public_key_is_valid(x, y);
}

bool SeededCrypto::es256_verify(P256Point p, ByteView m, Es256Signature s) const {
  log_call(log_, "crypto.es256_verify");
  return real_.es256_verify(p, m, s);
}

// Each call starts on a new block and drops what is left of its last one. Filling 40 bytes takes
// 32 from block 0 and 8 from block 1, and the next call starts at block 2, so two fills of 20
// differ from one of 40. An empty buffer uses no block.
void SeededCrypto::fill_random(std::span<std::uint8_t> buffer) const {
  log_call(log_, "crypto.fill_random " + std::to_string(buffer.size()));
  // Held for the whole loop, so concurrent calls never share a block; which call gets which blocks
  // still depends on their order.
  std::lock_guard lock(lock_);
  std::size_t done = 0;
  while (done < buffer.size()) {
    std::array<std::uint8_t, 16> input{};
    for (int i = 0; i < 8; ++i) {
      // The seed fills bytes 0 to 7 and the counter bytes 8 to 15, lowest byte first. Shifting
      // rather than copying memory keeps the stream the same on any byte order; seed 0x0102 starts
      // the input with 02 01.
      input[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed_ >> (8 * i));
      input[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(block_ >> (8 * i));
    }
    ++block_;
    // Hashes through `real_` directly, so filling a buffer adds no "crypto.sha256" entries to the
    // log.
    const Sha256Digest block = real_.sha256(input);
    const std::size_t take = std::min(block.size(), buffer.size() - done);
    std::copy_n(block.begin(), take, buffer.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
}

// --- installation key --------------------------------------------------------

struct MemoryKeyProvider::State {
  // This state is shared by the provider and the key objects it hands out, so a key object stays
  // usable after the provider is gone. The lock guards the other members.
  std::mutex lock;
  std::shared_ptr<EVP_PKEY> key;  // null when there is none
  // Raised by each successful create and delete. Key objects remember the value they were opened
  // at, which is how they notice they are stale.
  std::uint64_t generation = 0;
  std::map<KeyOp, KeyError> next_failure;

  // Removes the failure it returns, so it strikes once. The caller must hold `lock`.
  std::optional<KeyError> take_failure(KeyOp op) {
    const auto it = next_failure.find(op);
    if (it == next_failure.end()) return std::nullopt;
    const KeyError e = it->second;
    next_failure.erase(it);
    return e;
  }
};

namespace {

std::string key_op_name(KeyOp op) {
  switch (op) {
    case KeyOp::open: return "key.open";
    case KeyOp::create: return "key.create";
    // The log word is "delete" although the enumerator is `remove`; tests that match log entries
    // depend on this text.
    case KeyOp::remove: return "key.delete";
    case KeyOp::sign: return "key.sign";
  }
  return "key.?";
}

// The uncompressed encoding is 65 bytes: the 0x04 prefix, then 32 bytes each of X and Y. Another
// length or prefix is refused and leaves `out` untouched; on success the prefix is dropped and 64
// bytes remain.
bool export_point(EVP_PKEY* key, P256Bytes& out) {
  std::array<std::uint8_t, 65> encoded{};
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", encoded.data(), encoded.size(), &size) != 1 ||
      size != 65 || encoded[0] != 0x04) {
    return false;
  }
  std::copy(encoded.begin() + 1, encoded.end(), out.begin());
  return true;
}

// Holds its own reference to the OpenSSL key and a copy of the point, so `public_key` still
// answers after the key is deleted, while `sign` checks the shared state first.
class MemoryInstallationKey final : public InstallationKey {
 public:
  MemoryInstallationKey(std::shared_ptr<MemoryKeyProvider::State> state, std::shared_ptr<EVP_PKEY> key,
                        std::uint64_t generation, P256Bytes point, std::shared_ptr<CallLog> log)
      : state_(std::move(state)), key_(std::move(key)), generation_(generation), point_(point), log_(std::move(log)) {}

  Checked<P256Bytes, KeyError> public_key() const override { return point_; }

  Checked<P256Bytes, KeyError> sign(ByteView message) const override {
    log_call(log_, "key.sign");
    {
      std::lock_guard lock(state_->lock);
      if (auto failure = state_->take_failure(KeyOp::sign)) return *failure;
      // A key opened at generation 1 is refused once `create_key` has moved the state to 2, even
      // though a key is present. The lock can be dropped before signing because `key_` keeps this
      // object's key alive.
      if (state_->generation != generation_ || !state_->key) return KeyError::key_not_found;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // A DER signature for P-256 takes at most 72 bytes: 2 for the sequence header and 35 for each
    // integer. `der_size` goes in as the capacity and comes back as the length written.
    std::array<std::uint8_t, 80> der{};
    std::size_t der_size = der.size();
    const bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
                    EVP_DigestSign(md, der.data(), &der_size, message.data(), message.size()) == 1;
    // Freed before the result is tested, so both outcomes release it; a null context is accepted.
    EVP_MD_CTX_free(md);
    if (!ok) return KeyError::key_failure;
    // `d2i_ECDSA_SIG` advances the pointer it is given, so it needs a separate variable.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_size));
    if (sig == nullptr) return KeyError::key_failure;
    P256Bytes out{};
    // Converts to the fixed 64-byte form, r then s. Padding matters because DER drops leading
    // zeros: a 31-byte r gets one zero byte in front. The `get0` results belong to `sig`, so they
    // are copied out before it is freed.
    const bool fits = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32) == 32 &&
                      BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!fits) return KeyError::key_failure;
    return out;
  }

 private:
  std::shared_ptr<MemoryKeyProvider::State> state_;
  std::shared_ptr<EVP_PKEY> key_;
  std::uint64_t generation_;
  P256Bytes point_;
  std::shared_ptr<CallLog> log_;
};

}  // namespace

MemoryKeyProvider::MemoryKeyProvider(KeyStorageKind storage, std::shared_ptr<CallLog> log)
    : state_(std::make_shared<State>()), storage_(storage), log_(std::move(log)) {}

MemoryKeyProvider::~MemoryKeyProvider() = default;

Checked<OpenedInstallationKey, KeyError> MemoryKeyProvider::open_key() const {
  log_call(log_, key_op_name(KeyOp::open));
  std::lock_guard lock(state_->lock);
  if (auto failure = state_->take_failure(KeyOp::open)) return *failure;
  if (!state_->key) return KeyError::key_not_found;
  P256Bytes point{};
  if (!export_point(state_->key.get(), point)) return KeyError::key_failure;
  // The storage kind changes only the reported provider name and kind; the key itself is an
  // OpenSSL key in memory either way.
  const std::string provider = storage_ == KeyStorageKind::tpm ? "Microsoft Platform Crypto Provider"
                                                                : "Microsoft Software Key Storage Provider";
  return OpenedInstallationKey{
      provider, std::make_shared<MemoryInstallationKey>(state_, state_->key, state_->generation, point, log_),
      storage_};
}

// Replaces an existing key without complaint, and key objects opened earlier become stale. A
// successful call logs "key.create" and then "key.open".
Checked<OpenedInstallationKey, KeyError> MemoryKeyProvider::create_key() const {
  log_call(log_, key_op_name(KeyOp::create));
  {
    std::lock_guard lock(state_->lock);
    if (auto failure = state_->take_failure(KeyOp::create)) return *failure;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) return KeyError::key_failure;
    // Assigned only once generation has succeeded, so a failure leaves the earlier key and its
    // generation in place.
    state_->key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
    ++state_->generation;
  }
  // Called outside the scope above because `open_key` takes the same mutex. A failure queued for
  // `open` is used up here and returned, while the new key stays stored.
  return open_key();
}

// Deleting when there is no key succeeds and still raises the generation. An injected failure
// returns before anything changes.
Checked<void, KeyError> MemoryKeyProvider::delete_key() const {
  log_call(log_, key_op_name(KeyOp::remove));
  std::lock_guard lock(state_->lock);
  if (auto failure = state_->take_failure(KeyOp::remove)) return *failure;
  state_->key.reset();
  ++state_->generation;
  return {};
}

// Keeps one pending failure per operation; a second call for the same one replaces the first.
void MemoryKeyProvider::fail_next(KeyOp op, KeyError error) {
  std::lock_guard lock(state_->lock);
  state_->next_failure[op] = error;
}

bool MemoryKeyProvider::has_key() const {
  std::lock_guard lock(state_->lock);
  return state_->key != nullptr;
}

// --- protector ---------------------------------------------------------------

namespace {

constexpr std::array<std::uint8_t, 4> kEntropyBoundMarker = {'E', 'B', 'P', '1'};
// XOR with the same byte undoes itself, so both directions share the step: 0x41 becomes 0xE4 and
// turns back into 0x41.
constexpr std::uint8_t kMask = 0xA5;

Sha256Digest entropy_digest(ByteView entropy) {
  // Marks empty and absent apart from any real entropy's digest.
  Bytes input{0x01};
  input.insert(input.end(), entropy.begin(), entropy.end());
  return windows::OpensslHostCrypto().sha256(input);
}

}  // namespace

Checked<Bytes, SecretError> EntropyBoundProtector::protect(ByteView data, ByteView entropy) const {
  log_call(log_, "protector.protect");
  {
    std::lock_guard lock(lock_);
    // `std::exchange` takes the pending failure and clears it in one step, so only one call sees
    // it.
    if (auto failure = std::exchange(protect_failure_, std::nullopt)) return *failure;
  }
  // The layout is a 4-byte marker, a 32-byte digest and the masked data, so 5 bytes of data give a
  // 41-byte blob. Nothing random goes in: equal inputs give equal blobs.
  Bytes out(kEntropyBoundMarker.begin(), kEntropyBoundMarker.end());
  const Sha256Digest digest = entropy_digest(entropy);
  out.insert(out.end(), digest.begin(), digest.end());
  for (std::uint8_t b : data) out.push_back(static_cast<std::uint8_t>(b ^ kMask));
  return out;
}

Checked<Bytes, SecretError> EntropyBoundProtector::unprotect(ByteView blob, ByteView entropy) const {
  log_call(log_, "protector.unprotect");
  {
    std::lock_guard lock(lock_);
    if (auto failure = std::exchange(unprotect_failure_, std::nullopt)) return *failure;
  }
  const std::size_t header = kEntropyBoundMarker.size() + 32;
  // The length test must come first, since the comparisons below read the first 36 bytes. A blob
  // of exactly 36 bytes passes it and can yield empty data.
  if (blob.size() < header || !std::equal(kEntropyBoundMarker.begin(), kEntropyBoundMarker.end(), blob.begin())) {
    return SecretError::secret_unreadable;
  }
  const Sha256Digest digest = entropy_digest(entropy);
  if (!std::equal(digest.begin(), digest.end(), blob.begin() + kEntropyBoundMarker.size())) {
    return SecretError::secret_unreadable;
  }
  Bytes out;
  for (std::size_t i = header; i < blob.size(); ++i) out.push_back(static_cast<std::uint8_t>(blob[i] ^ kMask));
  return out;
}

void EntropyBoundProtector::fail_next(bool protect, SecretError error) {
  std::lock_guard lock(lock_);
  (protect ? protect_failure_ : unprotect_failure_) = error;
}

// --- transport -----------------------------------------------------------------

TransportResult RecordingTransport::send(const HttpRequest& request) {
  log_call(log_, std::string("transport.send ") + std::string(http_method_word(request.method())) + " " +
                     request.url());
  {
    // Records before answering and unlocks before the script runs, so the script can read
    // `requests()` and find this request last when nothing else is sending.
    std::lock_guard lock(lock_);
    requests_.push_back({request.method(), request.url(), request.headers(), request.body()});
  }
  return script_(request);
}

std::vector<SentRequest> RecordingTransport::requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

// --- TPM and platform ------------------------------------------------------------

ScriptedPlatformKey::ScriptedPlatformKey(TpmKeyReference object, TpmKeyReference handle,
                                         std::vector<Checked<Bytes, TpmStatus>> responses,
                                         std::shared_ptr<CallLog> log)
    : object_(std::move(object)), handle_(std::move(handle)), log_(std::move(log)), responses_(std::move(responses)) {}

TpmKeyReference ScriptedPlatformKey::handle_object() const {
  log_call(log_, "platform_key.handle_object");
  return object_;
}

TpmKeyReference ScriptedPlatformKey::key_handle() const {
  log_call(log_, "platform_key.key_handle");
  return handle_;
}

Checked<Bytes, TpmStatus> ScriptedPlatformKey::submit_command(ByteView command) const {
  log_call(log_, "platform_key.submit_command");
  std::lock_guard lock(lock_);
  // Kept even when no response is left, so `commands()` shows each submission.
  commands_.emplace_back(command.begin(), command.end());
  // Running out of responses gives the error side of the result, carrying status 0, not an empty
  // success.
  if (responses_.empty()) return TpmStatus{0};
  // Moved out before the erase, which destroys the front element and shifts the others down.
  Checked<Bytes, TpmStatus> next = std::move(responses_.front());
  responses_.erase(responses_.begin());
  return next;
}

std::vector<Bytes> ScriptedPlatformKey::commands() const {
  std::lock_guard lock(lock_);
  return commands_;
}

// These methods read `script_` without a lock because nothing here changes it after construction.
// Answers are therefore independent of earlier calls: with `attestation_key_exists` false,
// `open_attestation_key` still says false after a create.
Checked<TpmPresence, TpmStatus> ScriptedAttestor::tpm_version() const {
  log_call(log_, "tpm.tpm_version");
  return script_.version;
}
std::optional<std::uint32_t> ScriptedAttestor::manufacturer_id() const {
  log_call(log_, "tpm.manufacturer_id");
  return script_.manufacturer;
}
Checked<bool, TpmStatus> ScriptedAttestor::is_privileged() const {
  log_call(log_, "tpm.is_privileged");
  return script_.privileged;
}
Checked<bool, TpmStatus> ScriptedAttestor::key_in_tpm() const {
  log_call(log_, "tpm.key_in_tpm");
  return script_.key_in_tpm;
}
Checked<Bytes, TpmStatus> ScriptedAttestor::ek_public() const {
  log_call(log_, "tpm.ek_public");
  return script_.ek_public;
}
std::vector<Bytes> ScriptedAttestor::ek_certificates() const {
  log_call(log_, "tpm.ek_certificates");
  return script_.ek_certificates;
}
Checked<bool, TpmStatus> ScriptedAttestor::open_attestation_key() const {
  log_call(log_, "tpm.open_attestation_key");
  return script_.attestation_key_exists;
}
Checked<Bytes, TpmStatus> ScriptedAttestor::create_attestation_key() const {
  log_call(log_, "tpm.create_attestation_key");
  return script_.created_attestation_key;
}
Checked<void, TpmStatus> ScriptedAttestor::delete_attestation_key() const {
  log_call(log_, "tpm.delete_attestation_key");
  return script_.deleted_attestation_key;
}
Checked<Bytes, TpmStatus> ScriptedAttestor::activate_credential(ByteView blob) const {
  log_call(log_, "tpm.activate_credential");
  // Calling an empty `std::function` would throw, so an unset callback becomes an error with
  // status 0.
  if (!script_.activate) return TpmStatus{0};
  return script_.activate(blob);
}
Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus> ScriptedAttestor::open_platform_key() const {
  log_call(log_, "tpm.open_platform_key");
  if (!script_.platform_key) return TpmStatus{0};
  // The factory runs on each call, and the caller owns the key it returns.
  return script_.platform_key();
}

ScriptedPlatform::ScriptedPlatform(std::function<std::optional<RouteInterface>(std::string_view, std::uint16_t)> routes,
                                   DeviceFacts facts, std::shared_ptr<const TpmAttestor> attestor,
                                   std::shared_ptr<HttpTransport> lookup, std::shared_ptr<CallLog> log)
    : routes_(std::move(routes)),
      facts_(std::move(facts)),
      attestor_(std::move(attestor)),
      lookup_(std::move(lookup)),
      log_(std::move(log)) {}

std::optional<RouteInterface> ScriptedPlatform::route_interface(std::string_view host, std::uint16_t port) const {
  log_call(log_, "platform.route_interface " + std::string(host) + ":" + std::to_string(port));
  // Without a route callback, each destination is reported as having no route.
  if (!routes_) return std::nullopt;
  return routes_(host, port);
}

DeviceFacts ScriptedPlatform::device_signals() const {
  log_call(log_, "platform.device_signals");
  return facts_;
}

const TpmAttestor& ScriptedPlatform::tpm() const {
  log_call(log_, "platform.tpm");
  // `attestor_` must not be null once this is called. The reference is borrowed, so the platform
  // or another owner has to outlive its use; the same holds for `lookup_` below.
  return *attestor_;
}

HttpTransport& ScriptedPlatform::lookup_transport() const {
  log_call(log_, "platform.lookup_transport");
  return *lookup_;
}

}  // namespace mivo::testing
