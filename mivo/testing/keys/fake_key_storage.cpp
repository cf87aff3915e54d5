/*
 * Imitates a software and a TPM key-storage provider in memory. The storage object, its providers
 * and their keys share one State, so a handle keeps working after the storage object is gone, and
 * script changes reach handles that are already open. A created key lives only in its handle until
 * finalize files its record under the name; open_key then hands out further handles to that same
 * record. A scripted failure is returned before the call changes a key, and logged calls are
 * recorded even when they fail.
 */
#include "mivo/testing/keys/fake_key_storage.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace mivo::testing {

using windows::KspKey;
using windows::KspProvider;
using windows::NcryptStatus;
using windows::AccessEntry;
using windows::AccessEntryType;
using windows::Principal;
using windows::SecurityModel;

namespace {

// One persisted (or unfinished) key of a provider.
struct Record {
  // std::less<> lets get_property search by string_view without building a string.
  std::map<std::string, Bytes, std::less<>> properties;
  SecurityModel security;
  // Shared ownership, with EVP_PKEY_free as the deleter given in make_record.
  std::shared_ptr<EVP_PKEY> key;
  bool finalized = false;
  // Seen by each handle that shares the record, so a key deleted through one handle also fails
  // through the others in get_property and sign_hash.
  bool deleted = false;
};

// "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)", with Users added when asked.
SecurityModel machine_descriptor(bool grant_users) {
  std::vector<AccessEntry> entries{
      {.type = AccessEntryType::allow, .principal = Principal::system, .mask = 0x10000000},
      {.type = AccessEntryType::allow, .principal = Principal::administrators, .mask = 0x10000000}};
  // The extra entry has the same full-access mask as the two before it, so the principal alone
  // sets it apart.
  if (grant_users) entries.push_back({.type = AccessEntryType::allow, .principal = Principal::other, .mask = 0x10000000});
  return {.owner = Principal::administrators, .access_list = std::move(entries)};
}

}  // namespace

// The lock is not recursive. log and make_record do not take it, so their callers must hold it
// already, and no method may call another locking one while holding it.
struct FakeKeyStorage::State {
  mutable std::mutex lock;
  FakeProviderScript scripts[2];  // [0] software, [1] TPM
  // Holds finalized and planted keys by name, with a separate map for each provider, so one name
  // can exist in both.
  std::map<std::string, std::shared_ptr<Record>> keys[2];
  std::vector<std::string> calls;

  // The prefix tells the providers apart in one common list, for example "tpm finalize" or "sw
  // finalize".
  void log(bool tpm, std::string call) { calls.push_back(std::string(tpm ? "tpm " : "sw ") + std::move(call)); }

  // Algorithm and curve are copied from the script here, so later script changes do not alter this
  // record, whereas blob and signature overrides are read at each call. Export policy 1 and usage
  // 0 are the defaults a caller is expected to replace.
  std::shared_ptr<Record> make_record(bool tpm) {
    const FakeProviderScript& s = scripts[tpm ? 1 : 0];
    auto record = std::make_shared<Record>();
    record->key = std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
    record->properties[std::string(windows::kPropertyAlgorithmName)] = windows::ncrypt_text(s.algorithm);
    record->properties[std::string(windows::kPropertyExportPolicy)] = windows::ncrypt_dword(1);
    record->properties[std::string(windows::kPropertyKeyUsage)] = windows::ncrypt_dword(0);
    if (s.generic_blob) record->properties[std::string(windows::kPropertyCurveName)] = windows::ncrypt_text(s.curve);
    // The access list is present but empty, so until set_machine_security replaces it the
    // descriptor grants nobody access.
    record->security = {.owner = Principal::system, .access_list = std::vector<AccessEntry>{}};
    return record;
  }
};

namespace {

using State = FakeKeyStorage::State;

class FakeKey final : public KspKey {
 public:
  FakeKey(std::shared_ptr<State> state, bool tpm, std::string name, std::shared_ptr<Record> record)
      : state_(std::move(state)), tpm_(tpm), name_(std::move(name)), record_(std::move(record)) {}

  Checked<Bytes, NcryptStatus> get_property(std::string_view name) const override {
    std::lock_guard lock(state_->lock);
    state_->log(tpm_, "get_property " + std::string(name));
    // The script is consulted before the record, so a scripted status wins even for a deleted key
    // or a property that was not set.
    if (auto it = script().get_property.find(std::string(name)); it != script().get_property.end()) return it->second;
    if (record_->deleted) return windows::kNteBadKeyset;
    const auto it = record_->properties.find(name);
    if (it == record_->properties.end()) return windows::kNteNotFound;
    return it->second;
  }

  Checked<SecurityModel, NcryptStatus> security_descriptor() const override {
    std::lock_guard lock(state_->lock);
    state_->log(tpm_, "security_descriptor");
    // The descriptor has no script field of its own; its failure is looked up among the property
    // failures under this name.
    if (auto it = script().get_property.find("Security Descr"); it != script().get_property.end()) return it->second;
    return record_->security;
  }

  Checked<void, NcryptStatus> set_property(std::string_view name, ByteView value) override {
    std::lock_guard lock(state_->lock);
    state_->log(tpm_, "set_property " + std::string(name));
    if (script().set_property) return *script().set_property;
    // With ignore_properties the call still reports success, so a caller notices the dropped value
    // only by reading it back.
    if (!script().ignore_properties) record_->properties[std::string(name)] = Bytes(value.begin(), value.end());
    return {};
  }

  Checked<void, NcryptStatus> set_machine_security() override {
    std::lock_guard lock(state_->lock);
    state_->log(tpm_, "set_machine_security");
    if (script().set_property) return *script().set_property;
    record_->security = machine_descriptor(script().grant_users);
    return {};
  }

  Checked<void, NcryptStatus> finalize(std::uint32_t) override {
    std::lock_guard lock(state_->lock);
    state_->log(tpm_, "finalize");
    if (script().finalize) return *script().finalize;
    record_->finalized = true;
    // Publishes the record under its name and replaces an earlier one. Handles opened on the
    // earlier record keep using that one.
    state_->keys[tpm_ ? 1 : 0][name_] = record_;
    return {};
  }

  Checked<std::size_t, NcryptStatus> public_blob_size() const override {
    std::lock_guard lock(state_->lock);
    // Shares the failure status with export_public_blob, so a scripted export error already shows
    // at the size query.
    if (script().export_blob) return *script().export_blob;
    return script().blob_size.value_or(windows::kEccPublicBlobSize);
  }

  Checked<Bytes, NcryptStatus> export_public_blob() const override {
    std::lock_guard lock(state_->lock);
    state_->log(tpm_, "export");
    if (script().export_blob) return *script().export_blob;
    // Room for the uncompressed point: one format byte, then 32 bytes of X and 32 of Y.
    std::array<std::uint8_t, 65> encoded{};
    std::size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(record_->key.get(), "encoded-pub-key", encoded.data(), encoded.size(),
                                        &size) != 1) {
      return windows::kNteFail;
    }
    const std::uint32_t magic = script().blob_magic.value_or(
        script().generic_blob ? windows::kEcdsaGenericPublicMagic : windows::kEcdsaP256PublicMagic);
    Bytes blob = windows::ncrypt_dword(magic);
    const Bytes length = windows::ncrypt_dword(32);
    blob.insert(blob.end(), length.begin(), length.end());
    // Skips the format byte, so the blob is 4 bytes of magic, 4 of length and 64 of coordinates,
    // 72 in all.
    blob.insert(blob.end(), encoded.begin() + 1, encoded.end());
    // A scripted size cuts or zero-fills the end: 70 drops the last two bytes of Y, 80 appends
    // eight zeros.
    blob.resize(script().blob_size.value_or(blob.size()));
    return blob;
  }

  // OpenSSL returns a DER signature, while this port returns r and s as two fixed 32-byte
  // big-endian halves, so the result is parsed and laid out again. The digest is signed as given,
  // without further hashing.
  Checked<Bytes, NcryptStatus> sign_hash(ByteView digest, std::uint32_t) const override {
    std::lock_guard lock(state_->lock);
    state_->log(tpm_, "sign");
    if (script().sign) return *script().sign;
    if (record_->deleted) return windows::kNteBadKeyset;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(record_->key.get(), nullptr);
    // A P-256 signature takes at most 72 bytes in DER, so 80 is enough.
    std::array<std::uint8_t, 80> der{};
    std::size_t der_size = der.size();
    const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_sign(ctx, der.data(), &der_size, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return windows::kNteFail;
    // d2i_ECDSA_SIG advances the pointer it is given, hence the separate variable.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_size));
    if (sig == nullptr) return windows::kNteFail;
    Bytes out(64);
    // Pads on the left: an r of 31 significant bytes gets one leading zero, which keeps s at
    // offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    if (script().zero_s) std::fill(out.begin() + 32, out.end(), 0);
    // Runs after zero_s, so a scripted length applies to the altered signature too; 63 drops the
    // last byte of s.
    out.resize(script().signature_size.value_or(64));
    return out;
  }

  Checked<void, NcryptStatus> delete_key(std::uint32_t) override {
    std::lock_guard lock(state_->lock);
    state_->log(tpm_, "delete " + name_);
    if (script().delete_key) return *script().delete_key;
    record_->deleted = true;
    // Erasing an absent name does nothing, so deleting a key that was not finalized also succeeds.
    state_->keys[tpm_ ? 1 : 0].erase(name_);
    return {};
  }

 private:
  const FakeProviderScript& script() const { return state_->scripts[tpm_ ? 1 : 0]; }
  std::shared_ptr<State> state_;
  bool tpm_;
  std::string name_;
  std::shared_ptr<Record> record_;
};

class FakeProvider final : public KspProvider {
 public:
  FakeProvider(std::shared_ptr<State> state, bool tpm) : state_(std::move(state)), tpm_(tpm) {}

  Checked<std::unique_ptr<KspKey>, NcryptStatus> open_key(std::string_view name, std::uint32_t flags) override {
    std::lock_guard lock(state_->lock);
    state_->log(tpm_, "open_key " + std::string(name) + " flags " + std::to_string(flags));
    const FakeProviderScript& s = state_->scripts[tpm_ ? 1 : 0];
    // A scripted failure hides an existing key of that name. Otherwise only finalized or planted
    // keys are found.
    if (auto it = s.open_key.find(std::string(name)); it != s.open_key.end()) return it->second;
    const auto& keys = state_->keys[tpm_ ? 1 : 0];
    const auto it = keys.find(std::string(name));
    if (it == keys.end()) return windows::kNteBadKeyset;
    return std::unique_ptr<KspKey>(std::make_unique<FakeKey>(state_, tpm_, std::string(name), it->second));
  }

  Checked<std::unique_ptr<KspKey>, NcryptStatus> create_persisted_key(std::string_view algorithm, std::string_view name,
                                                                      std::uint32_t flags) override {
    std::lock_guard lock(state_->lock);
    state_->log(tpm_, "create " + std::string(algorithm) + " " + std::string(name) + " flags " + std::to_string(flags));
    const FakeProviderScript& s = state_->scripts[tpm_ ? 1 : 0];
    if (s.create) return *s.create;
    // Existing names are not checked: the new record stays apart from an old key of the same name
    // until finalize replaces it.
    return std::unique_ptr<KspKey>(
        std::make_unique<FakeKey>(state_, tpm_, std::string(name), state_->make_record(tpm_)));
  }

 private:
  std::shared_ptr<State> state_;
  bool tpm_;
};

}  // namespace

FakeKeyStorage::FakeKeyStorage() : state_(std::make_shared<State>()) {}
FakeKeyStorage::~FakeKeyStorage() = default;

Checked<std::unique_ptr<KspProvider>, NcryptStatus> FakeKeyStorage::open_provider(std::string_view name) const {
  // An unknown name is logged with the "sw" prefix, then refused before any script is read.
  const bool tpm = name == windows::kPlatformProviderName;
  std::lock_guard lock(state_->lock);
  state_->log(tpm, "open_provider");
  if (!tpm && name != windows::kSoftwareProviderName) return windows::kNteNotFound;
  if (auto failure = state_->scripts[tpm ? 1 : 0].open_provider) return *failure;
  return std::unique_ptr<KspProvider>(std::make_unique<FakeProvider>(state_, tpm));
}

// The lock covers only the lookup, not later use of the reference, so change a script while no
// other thread is using the fake.
FakeProviderScript& FakeKeyStorage::script(bool tpm) {
  std::lock_guard lock(state_->lock);
  return state_->scripts[tpm ? 1 : 0];
}

bool FakeKeyStorage::has_key(bool tpm, const std::string& name) const {
  std::lock_guard lock(state_->lock);
  return state_->keys[tpm ? 1 : 0].contains(name);
}

// Writes no log entry and replaces a key of the same name. With ignore_properties the planted key
// keeps policy 1 and usage 0; otherwise it gets policy 0 and the signing usage. Without machine
// the access list stays empty.
void FakeKeyStorage::plant_key(bool tpm, const std::string& name, bool machine) {
  std::lock_guard lock(state_->lock);
  auto record = state_->make_record(tpm);
  const FakeProviderScript& s = state_->scripts[tpm ? 1 : 0];
  if (!s.ignore_properties) {
    record->properties[std::string(windows::kPropertyExportPolicy)] = windows::ncrypt_dword(0);
    record->properties[std::string(windows::kPropertyKeyUsage)] = windows::ncrypt_dword(windows::kNcryptAllowSigningFlag);
  }
  if (machine) record->security = machine_descriptor(s.grant_users);
  record->finalized = true;
  state_->keys[tpm ? 1 : 0][name] = record;
}

// Returns a copy, so the caller can inspect it while further calls are logged.
std::vector<std::string> FakeKeyStorage::calls() const {
  std::lock_guard lock(state_->lock);
  return state_->calls;
}

void FakeKeyStorage::clear_calls() {
  std::lock_guard lock(state_->lock);
  state_->calls.clear();
}

// The device info becomes a successful answer, which get_device_info repeats at each call; failing
// stores a status the same way.
std::shared_ptr<FakeTbs> FakeTbs::version(std::uint32_t tpm_version) {
  return std::make_shared<FakeTbs>(windows::TpmDeviceInfo{.struct_version = 1, .tpm_version = tpm_version});
}

std::shared_ptr<FakeTbs> FakeTbs::failing(NcryptStatus status) { return std::make_shared<FakeTbs>(status); }

}  // namespace mivo::testing
