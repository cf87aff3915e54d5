/*
 * Opens, creates and deletes one named P-256 signing key in the TPM-backed platform provider or
 * the software provider. Both open_in and create_in pass the key through verify before wrapping it
 * in WindowsInstallationKey, so a signer exists only for a key whose algorithm, properties and
 * public point were accepted. tpm_first chooses where to look and where to create, asking the TPM
 * again at each call. create_key first deletes the name from the providers, then creates, and
 * falls back to software if the TPM attempt fails.
 */
#include "mivo/windows/key.h"

#include <cstring>
#include <optional>

#include "mivo/core/wire/checks/p256.h"

namespace mivo::windows {
namespace {

// These statuses mean the key is absent; callers turn the others into key_failure, so an access
// error is not mistaken for a missing key.
bool is_not_found(NcryptStatus status) {
  return status == kNteNoKey || status == kNteNotFound || status == kNteBadKeyset;
}

// Reads four bytes without alignment or host-order concerns; the caller must have checked the
// length. 20 00 00 00 gives 32.
std::uint32_t little_endian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Verification's three answers: the key's public point, failed (the key is not
// ours to use: not found) or unreadable (a key failure).
enum class Verdict : std::uint8_t { passed, failed, unreadable };

// The point means something only with passed; it is all zeros otherwise.
struct Verified {
  Verdict verdict = Verdict::failed;
  P256Bytes point{};
};

Verified verdict(Verdict v) { return {v, {}}; }

// A property that cannot be read gives unreadable, while one that reads well but holds the wrong
// value gives failed. open_in reports the first as key_failure and the second as key_not_found.
Verified verify(const KspKey& key, bool tpm, bool machine_scope, const HostCrypto& crypto) {
  Checked<Bytes, NcryptStatus> algorithm = key.get_property(kPropertyAlgorithmName);
  if (!algorithm) return verdict(Verdict::unreadable);
  // A TPM key may name just the family, ECDSA; its curve is then settled by the blob's magic and,
  // if that is generic, the curve name.
  if (!ncrypt_text_equals(*algorithm, "ECDSA_P256") && !(tpm && ncrypt_text_equals(*algorithm, "ECDSA"))) {
    return verdict(Verdict::failed);
  }
  // create_in sets these two properties on software keys alone, so they are required only there.
  // The export policy must be exactly 0, but usage may hold other bits beside signing.
  if (!tpm) {
    Checked<Bytes, NcryptStatus> policy = key.get_property(kPropertyExportPolicy);
    if (!policy || policy->size() != 4) return verdict(Verdict::unreadable);
    if (little_endian32(policy->data()) != 0) return verdict(Verdict::failed);
    Checked<Bytes, NcryptStatus> usage = key.get_property(kPropertyKeyUsage);
    if (!usage || usage->size() != 4) return verdict(Verdict::unreadable);
    if ((little_endian32(usage->data()) & kNcryptAllowSigningFlag) == 0) return verdict(Verdict::failed);
  }
  if (machine_scope) {
    // A machine key is reachable beyond one user, so its descriptor must pass the same rules as
    // the data directory.
    Checked<SecurityModel, NcryptStatus> descriptor = key.security_descriptor();
    if (!descriptor) return verdict(Verdict::unreadable);
    if (directory_rule_failure(*descriptor)) return verdict(Verdict::failed);
  }
  Checked<std::size_t, NcryptStatus> size = key.public_blob_size();
  if (!size) return verdict(Verdict::unreadable);
  if (*size != kEccPublicBlobSize) return verdict(Verdict::failed);
  Checked<Bytes, NcryptStatus> blob = key.export_public_blob();
  if (!blob) return verdict(Verdict::unreadable);
  // The size is checked again on the exported bytes because the reads below use fixed offsets:
  // magic at 0, coordinate length at 4, X at 8 and Y at 40, ending at 72.
  if (blob->size() != kEccPublicBlobSize) return verdict(Verdict::failed);
  const std::uint32_t magic = little_endian32(blob->data());
  if (little_endian32(blob->data() + 4) != 32) return verdict(Verdict::failed);
  // The generic magic does not say which curve the key is on, so the curve name has to; the P-256
  // magic needs no such question.
  if (magic == kEcdsaGenericPublicMagic) {
    Checked<Bytes, NcryptStatus> curve = key.get_property(kPropertyCurveName);
    if (!curve) return verdict(Verdict::unreadable);
    if (!ncrypt_text_equals(*curve, "nistP256")) return verdict(Verdict::failed);
  } else if (magic != kEcdsaP256PublicMagic) {
    return verdict(Verdict::failed);
  }
  const std::span<const std::uint8_t, 32> x(blob->data() + 8, 32);
  const std::span<const std::uint8_t, 32> y(blob->data() + 40, 32);
  Checked<P256PublicPoint> point = p256_check_public_point(crypto, x, y);
  if (!point) return verdict(Verdict::failed);
  Verified out{Verdict::passed, {}};
  std::memcpy(out.point.data(), point->data(), 64);
  return out;
}

// Owns the open key handle and keeps the point verified at opening, so public_key answers without
// calling the provider.
class WindowsInstallationKey final : public InstallationKey {
 public:
  WindowsInstallationKey(std::unique_ptr<KspKey> key, P256Bytes point, std::shared_ptr<const HostCrypto> crypto)
      : key_(std::move(key)), point_(point), crypto_(std::move(crypto)) {}

  Checked<P256Bytes, KeyError> public_key() const override { return point_; }

  Checked<P256Bytes, KeyError> sign(ByteView message) const override {
    const Sha256Digest digest = crypto_->sha256(message);
    // The provider receives the SHA-256 digest, not the message, and the silent flag keeps it from
    // showing a prompt.
    Checked<Bytes, NcryptStatus> signature = key_->sign_hash(digest, kNcryptSilentFlag);
    if (!signature) return is_not_found(signature.failure()) ? KeyError::key_not_found : KeyError::key_failure;
    // The signature is raw r and s, 32 bytes each. This test must precede the fixed 64-byte span,
    // which would otherwise reach past a shorter result.
    if (signature->size() != 64) return KeyError::key_failure;
    Checked<Es256SignatureBytes> checked = es256_check_signature(std::span<const std::uint8_t, 64>(signature->data(), 64));
    if (!checked) return KeyError::key_failure;
    P256Bytes out{};
    std::memcpy(out.data(), checked->data(), 64);
    return out;
  }

 private:
  std::unique_ptr<KspKey> key_;
  P256Bytes point_;
  std::shared_ptr<const HostCrypto> crypto_;
};

KeyStorageKind kind_of(std::string_view provider) {
  return provider == kPlatformProviderName ? KeyStorageKind::tpm : KeyStorageKind::software;
}

}  // namespace

// Widens ASCII to UTF-16LE with a two-byte terminator: "AB" becomes 41 00 42 00 00 00. A byte
// above 0x7F would come out as the wrong character.
Bytes ncrypt_text(std::string_view ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Accepts a value with or without its terminator. The subtraction cannot underflow, since even
// empty text yields two bytes.
bool ncrypt_text_equals(ByteView value, std::string_view ascii) {
  const Bytes with_nul = ncrypt_text(ascii);
  const ByteView without_nul(with_nul.data(), with_nul.size() - 2);
  return std::ranges::equal(value, ByteView(with_nul)) || std::ranges::equal(value, without_nul);
}

// The inverse of little_endian32.
Bytes ncrypt_dword(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 24)};
}

WindowsKeyProvider::WindowsKeyProvider(std::string key_name, bool machine_scope,
                                       std::shared_ptr<const KeyStorage> storage, std::shared_ptr<const TbsPort> tbs,
                                       std::shared_ptr<const HostCrypto> crypto)
    : key_name_(std::move(key_name)),
      machine_scope_(machine_scope),
      storage_(std::move(storage)),
      tbs_(std::move(tbs)),
      crypto_(std::move(crypto)) {}

std::uint32_t WindowsKeyProvider::scope_flags() const {
  return kNcryptSilentFlag | (machine_scope_ ? kNcryptMachineKeyFlag : 0);
}

// The TPM test, asked afresh each time and read three ways: open and delete
// try the TPM unless it is known to be absent or not a 2.0; create uses it only
// when it is known to be a 2.0.
bool WindowsKeyProvider::tpm_first(Reading reading) const {
  Checked<TpmDeviceInfo, NcryptStatus> info = tbs_->get_device_info();
  if (reading == Reading::create) return info.ok() && info->tpm_version == 2;
  // If the TPM query fails for a reason other than absence, open and delete still try the platform
  // provider, because a key may be there; create has already answered no.
  if (!info) return info.failure() != kTbsTpmNotFound;
  return info->tpm_version == 2;
}

Checked<OpenedInstallationKey, KeyError> WindowsKeyProvider::open_in(std::string_view provider_name) const {
  Checked<std::unique_ptr<KspProvider>, NcryptStatus> provider = storage_->open_provider(provider_name);
  if (!provider) return KeyError::key_failure;
  // The provider object ends with this function while the key lives on in the returned wrapper, so
  // a KspKey must stay usable without its KspProvider.
  Checked<std::unique_ptr<KspKey>, NcryptStatus> key = (*provider)->open_key(key_name_, scope_flags());
  if (!key) return is_not_found(key.failure()) ? KeyError::key_not_found : KeyError::key_failure;
  const bool tpm = provider_name == kPlatformProviderName;
  const Verified verified = verify(**key, tpm, machine_scope_, *crypto_);
  if (verified.verdict == Verdict::failed) return KeyError::key_not_found;
  if (verified.verdict == Verdict::unreadable) return KeyError::key_failure;
  return OpenedInstallationKey{std::string(provider_name),
                               std::make_shared<WindowsInstallationKey>(std::move(*key), verified.point, crypto_),
                               kind_of(provider_name)};
}

Checked<OpenedInstallationKey, KeyError> WindowsKeyProvider::open_key() const {
  if (!tpm_first(Reading::open)) return open_in(kSoftwareProviderName);
  Checked<OpenedInstallationKey, KeyError> tpm = open_in(kPlatformProviderName);
  if (tpm.ok()) return tpm;
  Checked<OpenedInstallationKey, KeyError> software = open_in(kSoftwareProviderName);
  // Software's answer stands if the TPM surely has no key or if software opened one. With the TPM
  // unreadable and nothing in software, the result is key_failure, so the caller does not take the
  // key for missing.
  if (tpm.failure() == KeyError::key_not_found || software.ok()) return software;
  return KeyError::key_failure;
}

Checked<void, KeyError> WindowsKeyProvider::delete_everywhere() const {
  const bool with_tpm = tpm_first(Reading::remove);
  for (std::string_view provider_name : {kPlatformProviderName, kSoftwareProviderName}) {
    const bool tpm = provider_name == kPlatformProviderName;
    if (tpm && !with_tpm) continue;
    Checked<std::unique_ptr<KspProvider>, NcryptStatus> provider = storage_->open_provider(provider_name);
    if (!provider) {
      // A platform provider that will not open is skipped, but the software provider has to open
      // for the deletion to succeed.
      if (tpm) continue;
      return KeyError::key_failure;
    }
    Checked<std::unique_ptr<KspKey>, NcryptStatus> key = (*provider)->open_key(key_name_, scope_flags());
    // The key is not verified first, so one with wrong properties can be deleted too. A missing
    // key counts as deleted.
    if (key.ok()) {
      if (!(*key)->delete_key(kNcryptSilentFlag).ok()) return KeyError::key_failure;
    } else if (!is_not_found(key.failure())) {
      return KeyError::key_failure;
    }
    if (tpm) {
      // The attestation key goes with the installation key; its outcome does not count.
      const std::string attestation = key_name_ + ".attestation";
      Checked<std::unique_ptr<KspKey>, NcryptStatus> ak = (*provider)->open_key(attestation, scope_flags());
      if (ak.ok()) (void)(*ak)->delete_key(kNcryptSilentFlag);
    }
  }
  return {};
}

Checked<void, KeyError> WindowsKeyProvider::delete_key() const { return delete_everywhere(); }

Checked<OpenedInstallationKey, KeyError> WindowsKeyProvider::create_in(std::string_view provider_name) const {
  const bool tpm = provider_name == kPlatformProviderName;
  {
    // The inner scope closes the key and provider handles before delete_everywhere opens the same
    // name again.
    Checked<std::unique_ptr<KspProvider>, NcryptStatus> provider = storage_->open_provider(provider_name);
    if (!provider) return KeyError::key_failure;
    // The key is not stored until finalize, so properties and machine security are set before it.
    // No overwrite flag is passed; create_key has cleared the name beforehand.
    Checked<std::unique_ptr<KspKey>, NcryptStatus> key = (*provider)->create_persisted_key(
        "ECDSA_P256", key_name_, machine_scope_ ? kNcryptMachineKeyFlag : 0);
    if (!key) return KeyError::key_failure;
    if (!tpm) {
      if (!(*key)->set_property(kPropertyExportPolicy, ncrypt_dword(0)).ok()) return KeyError::key_failure;
      if (!(*key)->set_property(kPropertyKeyUsage, ncrypt_dword(kNcryptAllowSigningFlag)).ok()) {
        return KeyError::key_failure;
      }
    }
    if (machine_scope_ && !(*key)->set_machine_security().ok()) return KeyError::key_failure;
    if (!(*key)->finalize(kNcryptSilentFlag).ok()) return KeyError::key_failure;
    // Reads the finished key back, so a provider that accepted a setting without applying it is
    // caught here.
    const Verified verified = verify(**key, tpm, machine_scope_, *crypto_);
    if (verified.verdict == Verdict::passed) {
      return OpenedInstallationKey{std::string(provider_name),
                                   std::make_shared<WindowsInstallationKey>(std::move(*key), verified.point, crypto_),
                                   kind_of(provider_name)};
    }
  }
  // A key made with the wrong properties is removed again.
  (void)delete_everywhere();
  return KeyError::key_failure;
}

Checked<OpenedInstallationKey, KeyError> WindowsKeyProvider::create_key() const {
  // Old keys go first because open_key prefers the TPM: one left there would hide a new software
  // key. If deletion fails, nothing is created.
  if (!delete_everywhere().ok()) return KeyError::key_failure;
  if (tpm_first(Reading::create)) {
    Checked<OpenedInstallationKey, KeyError> tpm = create_in(kPlatformProviderName);
    if (tpm.ok()) return tpm;
  }
  return create_in(kSoftwareProviderName);
}

}  // namespace mivo::windows
