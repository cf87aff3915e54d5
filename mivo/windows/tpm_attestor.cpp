/*
 * Answers questions about the TPM and manages the attestation key that vouches for the
 * installation key, through the Platform Crypto Provider and TBS. PcpAttestor caches no handles:
 * each method that needs the provider opens it anew, so separate calls are tied together only by
 * the two key names. The attestation key has to be created before a credential can be activated or
 * the platform key opened. Only the platform key outlives the call that made it; it takes over the
 * open provider and both keys and submits raw TPM commands on the provider's context.
 */
#include "mivo/windows/tpm_attestor.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

namespace mivo::windows {
namespace {

// Limits on what is accepted from the provider. Certificates beyond them are dropped quietly,
// while a secret or a response that is too large fails its call.
constexpr std::size_t kMostCertificates = 8;
constexpr std::size_t kLargestCertificate = 8192;
constexpr std::size_t kLargestSecret = 256;
constexpr std::size_t kLargestResponse = 4096;
constexpr std::uint32_t kIdentityKeyUsage = 8;

// The order decides which certificates are kept: the list fills from the first property on, so the
// later ones lose out once it is full.
constexpr std::string_view kEkCertificateProperties[] = {"PCP_RSA_EKNVCERT", "PCP_EKNVCERT", "PCP_EKCERT",
                                                         "PCP_INTERMEDIATE_CA_EKCERT"};

// These statuses count as an absent key, so open_attestation_key answers false and
// delete_attestation_key succeeds. Any other status stays a failure.
bool is_not_found(NcryptStatus status) {
  return status == kNteNoKey || status == kNteNotFound || status == kNteBadKeyset;
}

TpmStatus status(NcryptStatus code) { return TpmStatus{code}; }
constexpr TpmStatus kLocalCheck{0};

// Up to 8 bytes read little-endian.
std::uint64_t little_endian(ByteView bytes) {
  std::uint64_t out = 0;
  // The cast comes before the shift because a byte promotes only to int, which cannot be shifted
  // by 32 or more. Short input is zero-extended, so {0x01, 0x02} gives 0x0201; callers check the
  // size themselves, since bytes past the eighth are ignored.
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) out |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return out;
}

// Equality is over the whole encoding, so a certificate offered both by a property and in a store
// is listed once, at the place where it was first seen.
void add_certificate(std::vector<Bytes>& list, Bytes certificate) {
  if (list.size() >= kMostCertificates) return;
  if (certificate.empty() || certificate.size() > kLargestCertificate) return;
  if (std::find(list.begin(), list.end(), certificate) != list.end()) return;
  list.push_back(std::move(certificate));
}

// The TBS context and the two TPM handles are plain numbers read from the provider and the keys,
// so this object owns all three to keep them open while the numbers are in use.
class PcpPlatformKey final : public TpmPlatformKey {
 public:
  PcpPlatformKey(std::unique_ptr<PcpProvider> provider, std::unique_ptr<PcpKey> key, std::unique_ptr<PcpKey> ak,
                 std::uint64_t tbs_context, std::uint32_t key_handle, std::uint32_t ak_handle)
      : provider_(std::move(provider)),
        key_(std::move(key)),
        ak_(std::move(ak)),
        tbs_context_(tbs_context),
        key_handle_(key_handle),
        ak_handle_(ak_handle) {}
  ~PcpPlatformKey() override {
    // Freed in the order the handles are owned: key, attestation key, provider.
    key_.reset();
    // Without these resets the members would go in reverse declaration order, which frees the
    // attestation key before the installation key.
    ak_.reset();
    provider_.reset();
  }

  // Mind the names: this gives the installation key's handle, and key_handle() below gives the
  // attestation key's.
  TpmKeyReference handle_object() const override { return TpmKeyReference{{}, key_handle_}; }
  TpmKeyReference key_handle() const override { return TpmKeyReference{{}, ak_handle_}; }

  Checked<Bytes, TpmStatus> submit_command(ByteView command) const override {
    // TBS takes the command length as 32 bits, so a longer command is refused rather than
    // truncated.
    if (command.size() > std::numeric_limits<std::uint32_t>::max()) return kLocalCheck;
    Checked<Bytes, NcryptStatus> response = provider_->submit_command(tbs_context_, command, kLargestResponse);
    if (!response) return status(response.failure());
    // The size is the one TBS reported, so it is checked against the capacity again: 4096 bytes
    // pass, 4097 do not.
    if (response->size() > kLargestResponse) return kLocalCheck;
    return std::move(*response);
  }

 private:
  std::unique_ptr<PcpProvider> provider_;
  std::unique_ptr<PcpKey> key_;
  std::unique_ptr<PcpKey> ak_;
  std::uint64_t tbs_context_;
  std::uint32_t key_handle_;
  std::uint32_t ak_handle_;
};

}  // namespace

// The attestation name is built from options_, since the parameter has been moved from by then.
// This needs options_ to stay declared before attestation_name_ in the class.
PcpAttestor::PcpAttestor(PcpAttestorOptions options)
    : options_(std::move(options)), attestation_name_(options_.key_name + ".attestation") {}

// Used for opening either key. Creation builds its own flags, with overwrite in place of silent,
// and passes silent to finalize instead.
std::uint32_t PcpAttestor::key_flags() const {
  return kNcryptSilentFlag | (options_.machine ? kNcryptMachineKeyFlag : 0);
}

Checked<TpmPresence, TpmStatus> PcpAttestor::tpm_version() const {
  Checked<TpmDeviceInfo, NcryptStatus> info = options_.tbs->get_device_info();
  if (!info) {
    // A missing TPM is an answer, not a failure; other TBS errors are passed on.
    if (info.failure() == kTbsTpmNotFound) return TpmPresence::none;
    return status(info.failure());
  }
  if (info->tpm_version == 2) return TpmPresence::tpm20;
  if (info->tpm_version == 1) return TpmPresence::tpm12;
  return TpmPresence::none;
}

std::optional<std::uint32_t> PcpAttestor::manufacturer_id() const {
  Checked<std::unique_ptr<PcpProvider>, NcryptStatus> provider = options_.pcp->open_provider();
  if (!provider) return std::nullopt;
  Checked<Bytes, NcryptStatus> id = (*provider)->get_property("PCP_TPM_MANUFACTURER_ID", 4);
  if (!id || id->empty() || id->size() > 4) return std::nullopt;
  return static_cast<std::uint32_t>(little_endian(*id));
}

Checked<bool, TpmStatus> PcpAttestor::is_privileged() const {
  const ProcessPrivilege privilege = options_.privilege();
  // Checked first, so unknown membership fails the call even when the process runs as LocalSystem.
  if (privilege.administrators == Membership::unknown) return kLocalCheck;
  return privilege.administrators == Membership::yes || privilege.local_system;
}

// Asks the installation key's own provider search, so a key held in software storage gives false.
// The KeyError of a failed search is not passed on.
Checked<bool, TpmStatus> PcpAttestor::key_in_tpm() const {
  Checked<OpenedInstallationKey, KeyError> key = options_.keys->open_key();
  if (!key) return kLocalCheck;
  return key->storage == KeyStorageKind::tpm;
}

Checked<Bytes, TpmStatus> PcpAttestor::ek_public() const {
  Checked<std::unique_ptr<PcpProvider>, NcryptStatus> provider = options_.pcp->open_provider();
  if (!provider) return status(provider.failure());
  Checked<Bytes, NcryptStatus> ek = (*provider)->get_property("PCP_EKPUB", 0);
  if (!ek) return status(ek.failure());
  return std::move(*ek);
}

// There is no way to report failure here: without a provider the list is empty, and a property
// that cannot be read is skipped so that the others still count.
std::vector<Bytes> PcpAttestor::ek_certificates() const {
  std::vector<Bytes> list;
  Checked<std::unique_ptr<PcpProvider>, NcryptStatus> provider = options_.pcp->open_provider();
  if (!provider) return list;
  for (std::string_view name : kEkCertificateProperties) {
    Checked<Bytes, NcryptStatus> value = (*provider)->get_property(name, 0);
    if (!value) {
      // Some providers answer only into a handle slot: a certificate store.
      Checked<Bytes, NcryptStatus> slot = (*provider)->get_property(name, 8);
      if (!slot || slot->empty() || slot->size() > 8 || little_endian(*slot) == 0) continue;
      // Padding to exactly 8 bytes sends a shorter slot answer down the store path below: 34 12 00
      // 00 becomes the handle 0x1234.
      value = Bytes(8, 0);
      std::copy(slot->begin(), slot->end(), value->begin());
    }
    // Size alone tells the two forms apart: 8 bytes are a store handle, anything else is taken as
    // one certificate.
    if (value->size() != 8) {
      add_certificate(list, std::move(*value));
      continue;
    }
    for (Bytes& certificate : (*provider)->store_certificates(little_endian(*value))) {
      add_certificate(list, std::move(certificate));
    }
  }
  return list;
}

Checked<bool, TpmStatus> PcpAttestor::open_attestation_key() const {
  Checked<std::unique_ptr<PcpProvider>, NcryptStatus> provider = options_.pcp->open_provider();
  if (!provider) return status(provider.failure());
  Checked<std::unique_ptr<PcpKey>, NcryptStatus> key = (*provider)->open_key(attestation_name_, key_flags());
  if (key.ok()) return true;
  if (is_not_found(key.failure())) return false;
  return status(key.failure());
}

Checked<Bytes, TpmStatus> PcpAttestor::create_attestation_key() const {
  // Declared outside the block so that the failure outlives it. The block closes the key and
  // provider before delete_attestation_key opens the same key by name.
  Checked<Bytes, NcryptStatus> binding = kNteFail;
  {
    Checked<std::unique_ptr<PcpProvider>, NcryptStatus> provider = options_.pcp->open_provider();
    if (!provider) return status(provider.failure());
    Checked<std::unique_ptr<PcpKey>, NcryptStatus> key = (*provider)->create_persisted_key(
        "RSA", attestation_name_, kNcryptOverwriteKeyFlag | (options_.machine ? kNcryptMachineKeyFlag : 0));
    if (!key) return status(key.failure());
    // NCrypt creates the key at finalize, so length, usage policy and machine security have to be
    // set before it.
    if (!(*key)->set_property("Length", ncrypt_dword(2048), 0).ok()) return kLocalCheck;
    if (!(*key)->set_property("PCP_KEY_USAGE_POLICY", ncrypt_dword(kIdentityKeyUsage), 0).ok()) return kLocalCheck;
    if (options_.machine && !(*key)->set_machine_security().ok()) return kLocalCheck;
    if (Checked<void, NcryptStatus> done = (*key)->finalize(kNcryptSilentFlag); !done) return status(done.failure());
    binding = (*key)->get_property("PCP_TPM12_IDBINDING", 0, 0);
    if (binding.ok()) return std::move(*binding);
  }
  // A key whose binding cannot be read is of no use: it goes again.
  (void)delete_attestation_key();
  // Reports why the binding could not be read; the deletion's own result is discarded so that it
  // cannot replace that status.
  return status(binding.failure());
}

// Can be repeated: a key that is already absent counts as deleted.
Checked<void, TpmStatus> PcpAttestor::delete_attestation_key() const {
  Checked<std::unique_ptr<PcpProvider>, NcryptStatus> provider = options_.pcp->open_provider();
  if (!provider) return status(provider.failure());
  Checked<std::unique_ptr<PcpKey>, NcryptStatus> key = (*provider)->open_key(attestation_name_, key_flags());
  if (!key) {
    if (is_not_found(key.failure())) return {};
    return kLocalCheck;
  }
  if (!(*key)->delete_key(kNcryptSilentFlag).ok()) return kLocalCheck;
  return {};
}

Checked<Bytes, TpmStatus> PcpAttestor::activate_credential(ByteView blob) const {
  Checked<std::unique_ptr<PcpProvider>, NcryptStatus> provider = options_.pcp->open_provider();
  if (!provider) return status(provider.failure());
  Checked<std::unique_ptr<PcpKey>, NcryptStatus> key = (*provider)->open_key(attestation_name_, key_flags());
  if (!key) return status(key.failure());
  if (blob.size() > std::numeric_limits<std::uint32_t>::max()) return kLocalCheck;
  // The write and the read of this property must use the same open key: the write hands in the
  // blob, the read below collects the secret recovered from it.
  if (Checked<void, NcryptStatus> set = (*key)->set_property("PCP_TPM12_IDACTIVATION", blob, 0); !set) {
    return status(set.failure());
  }
  Checked<Bytes, NcryptStatus> secret = (*key)->get_property("PCP_TPM12_IDACTIVATION", kLargestSecret,
                                                             kNcryptSilentFlag);
  if (!secret) return status(secret.failure());
  if (secret->size() > kLargestSecret) return kLocalCheck;
  return std::move(*secret);
}

// Needs both keys to exist. On any failure the handles opened so far are closed by their owners,
// and nothing is returned half built.
Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus> PcpAttestor::open_platform_key() const {
  Checked<std::unique_ptr<PcpProvider>, NcryptStatus> provider = options_.pcp->open_provider();
  if (!provider) return status(provider.failure());
  Checked<std::unique_ptr<PcpKey>, NcryptStatus> key = (*provider)->open_key(options_.key_name, key_flags());
  if (!key) return status(key.failure());
  Checked<std::unique_ptr<PcpKey>, NcryptStatus> ak = (*provider)->open_key(attestation_name_, key_flags());
  if (!ak) return status(ak.failure());
  Checked<Bytes, NcryptStatus> context = (*provider)->get_property("PCP_PLATFORMHANDLE", 8);
  if (!context) return status(context.failure());
  // The size is checked before decoding, and a context of zero is refused here rather than on the
  // first submitted command.
  if (context->empty() || context->size() > 8 || little_endian(*context) == 0) return kLocalCheck;
  std::uint32_t handles[2] = {};
  // Index 0 is the installation key and index 1 the attestation key; the constructor call below
  // relies on that order.
  const PcpKey* keys[2] = {key->get(), ak->get()};
  for (int i = 0; i < 2; ++i) {
    Checked<Bytes, NcryptStatus> handle = keys[i]->get_property("PCP_PLATFORMHANDLE", 4, 0);
    if (!handle) return status(handle.failure());
    if (handle->empty() || handle->size() > 4) return kLocalCheck;
    handles[i] = static_cast<std::uint32_t>(little_endian(*handle));
  }
  return std::unique_ptr<TpmPlatformKey>(std::make_unique<PcpPlatformKey>(
      std::move(*provider), std::move(*key), std::move(*ak), little_endian(*context), handles[0], handles[1]));
}

}  // namespace mivo::windows
