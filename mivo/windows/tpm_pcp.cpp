/*
 * Serves the attestation side of a TPM provider: it reads endorsement key data and certificates,
 * creates and opens restricted attestation keys, recovers credential secrets and passes raw
 * commands on. Opening the provider makes one shared state, whose connection stays open as long as
 * the provider or one of its keys lives and whose lock orders their use of it. An attestation key
 * is created, certified by itself and written to a file with that proof. Later a credential is set
 * as a property, and the recovered secret is read back through the same property.
 */
#include "mivo/windows/tpm_pcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tcti.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "mivo/windows/software_key_storage.h"
#include "mivo/windows/tpm_session.h"
#include "mivo/windows/unique_fd.h"
#include "mivo/windows/user_protector.h"

namespace mivo::windows {
namespace {

constexpr std::size_t kLargestStoreFile = 64 * 1024;
// Differs from the "MVT1" of an installation key file, so the decoder here turns such a file away.
constexpr std::array<std::uint8_t, 4> kAttestationMagic = {'M', 'V', 'A', '1'};
constexpr std::string_view kAttestationSuffix = ".attestation";
// Room for any TPM response; a longer one is refused by the TCTI.
constexpr std::size_t kResponseRoom = 8192;

// Shared by the whole process, so that two open providers get different context numbers and
// submit_command can turn away a context that is not its own.
std::atomic<std::uint64_t> next_context{1};

// Asks for one property. The TPM answers with the first one at or after `which`, so for a property
// it lacks it returns another; the tag is compared and nullopt comes back instead of a wrong
// value.
std::optional<std::uint32_t> tpm_property(ESYS_CONTEXT* esys, TPM2_PT which) {
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  if (Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES, which, 1, &more,
                         &data) != TSS2_RC_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> out;
  const TPML_TAGGED_TPM_PROPERTY& list = data->data.tpmProperties;
  for (std::uint32_t i = 0; i < list.count && i < TPM2_MAX_TPM_PROPERTIES; ++i) {
    if (list.tpmProperty[i].property == which) out = list.tpmProperty[i].value;
  }
  Esys_Free(data);
  return out;
}

// The standard RSA-2048 EK template: its policy is PolicySecret(TPM_RH_ENDORSEMENT).
TPM2B_PUBLIC ek_template() {
  static constexpr std::uint8_t kPolicy[32] = {0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8, 0x1A, 0x90, 0xCC,
                                               0x8D, 0x46, 0xA5, 0xD7, 0x24, 0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52,
                                               0x0B, 0x64, 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA};
  TPM2B_PUBLIC out{};
  TPMT_PUBLIC& p = out.publicArea;
  p.type = TPM2_ALG_RSA;
  p.nameAlg = TPM2_ALG_SHA256;
  // With adminWithPolicy set and userWithAuth clear, the key is used through a policy session and
  // not by password, which is why activate starts one.
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                       TPMA_OBJECT_ADMINWITHPOLICY | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  p.authPolicy.size = sizeof kPolicy;
  std::memcpy(p.authPolicy.buffer, kPolicy, sizeof kPolicy);
  p.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_AES;
  p.parameters.rsaDetail.symmetric.keyBits.aes = 128;
  p.parameters.rsaDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  p.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  p.parameters.rsaDetail.keyBits = 2048;
  p.parameters.rsaDetail.exponent = 0;
  // 256 zero bytes are part of the template. The TPM derives a primary key from its seed and the
  // template, so another value here would give another EK.
  p.unique.rsa.size = 256;
  return out;
}

// The attestation key: a restricted RSA-2048 RSASSA-SHA256 signing key with an
// empty auth value, used by password.
TPM2B_PUBLIC attestation_key_template() {
  TPM2B_PUBLIC out{};
  TPMT_PUBLIC& p = out.publicArea;
  p.type = TPM2_ALG_RSA;
  p.nameAlg = TPM2_ALG_SHA256;
  // Restricted means that the TPM signs its own structures with this key and refuses a foreign
  // digest posing as one, which gives the identity binding its worth.
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                       TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_SIGN_ENCRYPT;
  p.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
  p.parameters.rsaDetail.scheme.scheme = TPM2_ALG_RSASSA;
  p.parameters.rsaDetail.scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
  p.parameters.rsaDetail.keyBits = 2048;
  p.parameters.rsaDetail.exponent = 0;
  return out;
}

// The EK, made afresh in the endorsement hierarchy; the caller flushes it.
TSS2_RC create_ek(ESYS_CONTEXT* esys, ESYS_TR& handle, TPM2B_PUBLIC** out_public) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_PUBLIC in_public = ek_template();
  const TPM2B_DATA outside{};
  const TPML_PCR_SELECTION pcrs{};
  // The same seed and template give the same key each time, so no EK has to be stored.
  // `out_public` may be null when just the handle is wanted.
  return Esys_CreatePrimary(esys, ESYS_TR_RH_ENDORSEMENT, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                            &in_public, &outside, &pcrs, &handle, out_public, nullptr, nullptr, nullptr);
}

// The public area has already been returned by the creation, so the handle is flushed at once.
// Marshalling goes into a buffer as large as the whole structure, which is then cut to the bytes
// written.
Checked<Bytes, NcryptStatus> read_ek_public(ESYS_CONTEXT* esys) {
  ESYS_TR handle = ESYS_TR_NONE;
  TPM2B_PUBLIC* out_public = nullptr;
  if (create_ek(esys, handle, &out_public) != TSS2_RC_SUCCESS) return kNteFail;
  Esys_FlushContext(esys, handle);
  Bytes out(sizeof(TPM2B_PUBLIC));
  std::size_t offset = 0;
  const TSS2_RC rc = Tss2_MU_TPM2B_PUBLIC_Marshal(out_public, out.data(), out.size(), &offset);
  Esys_Free(out_public);
  if (rc != TSS2_RC_SUCCESS) return kNteFail;
  out.resize(offset);
  return out;
}

// Reads a whole NV index in pieces. An index that cannot be looked up gives kNteNotFound, later
// failures give kNteFail, and an index of size zero gives an empty result.
Checked<Bytes, NcryptStatus> read_nv(ESYS_CONTEXT* esys, TPM2_HANDLE index) {
  ESYS_TR nv = ESYS_TR_NONE;
  if (Esys_TR_FromTPMPublic(esys, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &nv) != TSS2_RC_SUCCESS) {
    return kNteNotFound;
  }
  TPM2B_NV_PUBLIC* pub = nullptr;
  if (Esys_NV_ReadPublic(esys, nv, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub, nullptr) != TSS2_RC_SUCCESS) {
    Esys_TR_Close(esys, &nv);
    return kNteFail;
  }
  const std::size_t size = pub->nvPublic.dataSize;
  const bool owner_read = (pub->nvPublic.attributes & TPMA_NV_OWNERREAD) != 0;
  Esys_Free(pub);
  // The TPM limits how much one read returns. With a limit of 512, an index of 1200 bytes is read
  // as 512, 512 and 176.
  const std::size_t chunk = tpm_property(esys, TPM2_PT_NV_BUFFER_MAX).value_or(512);
  Bytes out;
  out.reserve(size);
  Checked<Bytes, NcryptStatus> result = kNteFail;
  bool ok = chunk > 0;
  while (ok && out.size() < size) {
    const auto want = static_cast<std::uint16_t>(std::min(chunk, size - out.size()));
    TPM2B_MAX_NV_BUFFER* data = nullptr;
    // `data` is looked at after a successful call, and a short answer counts as a failure, so a
    // result is complete.
    ok = Esys_NV_Read(esys, owner_read ? ESYS_TR_RH_OWNER : nv, nv, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                      want, static_cast<std::uint16_t>(out.size()), &data) == TSS2_RC_SUCCESS &&
         data->size == want;
    if (ok) out.insert(out.end(), data->buffer, data->buffer + data->size);
    Esys_Free(data);
  }
  Esys_TR_Close(esys, &nv);
  if (ok) result = std::move(out);
  return result;
}

std::optional<Bytes> read_store_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kLargestStoreFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The identity binding: TPM2B_PUBLIC ‖ TPM2B_CREATION_DATA ‖ TPM2B_ATTEST ‖
// TPMT_SIGNATURE. True when `in` is exactly that.
bool binding_well_formed(ByteView in) {
  // Each call moves `offset` past its structure, and the last comparison refuses trailing bytes.
  // The layout alone is checked, not the signature.
  TPM2B_PUBLIC pub{};
  TPM2B_CREATION_DATA creation{};
  TPM2B_ATTEST attest{};
  TPMT_SIGNATURE signature{};
  std::size_t offset = 0;
  return Tss2_MU_TPM2B_PUBLIC_Unmarshal(in.data(), in.size(), &offset, &pub) == TSS2_RC_SUCCESS &&
         Tss2_MU_TPM2B_CREATION_DATA_Unmarshal(in.data(), in.size(), &offset, &creation) == TSS2_RC_SUCCESS &&
         Tss2_MU_TPM2B_ATTEST_Unmarshal(in.data(), in.size(), &offset, &attest) == TSS2_RC_SUCCESS &&
         Tss2_MU_TPMT_SIGNATURE_Unmarshal(in.data(), in.size(), &offset, &signature) == TSS2_RC_SUCCESS &&
         offset == in.size();
}

struct AttestationKeyFile {
  TpmKeyBlob blob;
  Bytes binding;
};

// The buffer is first sized for the largest possible parts and then cut to what was marshalled.
// The binding follows without a length, since it runs to the end of the file.
std::optional<Bytes> encode_attestation_file(const AttestationKeyFile& key) {
  Bytes out(kAttestationMagic.begin(), kAttestationMagic.end());
  out.resize(kAttestationMagic.size() + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE));
  std::size_t offset = kAttestationMagic.size();
  if (Tss2_MU_TPM2B_PUBLIC_Marshal(&key.blob.pub, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Marshal(&key.blob.priv, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS) {
    return std::nullopt;
  }
  out.resize(offset);
  out.insert(out.end(), key.binding.begin(), key.binding.end());
  return out;
}

std::optional<AttestationKeyFile> decode_attestation_file(ByteView in) {
  if (in.size() < kAttestationMagic.size() ||
      !std::equal(kAttestationMagic.begin(), kAttestationMagic.end(), in.begin())) {
    return std::nullopt;
  }
  AttestationKeyFile key;
  std::size_t offset = kAttestationMagic.size();
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(in.data(), in.size(), &offset, &key.blob.pub) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Unmarshal(in.data(), in.size(), &offset, &key.blob.priv) != TSS2_RC_SUCCESS) {
    return std::nullopt;
  }
  const TPMT_PUBLIC& p = key.blob.pub.publicArea;
  // Refuses a well-formed file whose key could not serve as an attestation key, such as an
  // unrestricted one.
  constexpr TPMA_OBJECT kNeeded = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_SIGN_ENCRYPT;
  if (p.type != TPM2_ALG_RSA || (p.objectAttributes & kNeeded) != kNeeded) return std::nullopt;
  key.binding.assign(in.begin() + static_cast<std::ptrdiff_t>(offset), in.end());
  if (!binding_well_formed(key.binding)) return std::nullopt;
  return key;
}

// What an open provider and its keys share: the one connection, the key
// folder, the certificate stores handed out and the keys loaded for platform
// handles (flushed when the last user lets go).
struct State {
  explicit State(TpmPcpOptions o) : options(std::move(o)), session(options.tcti) {}
  // Runs when the provider and its last key are gone. The session is a member and still open here,
  // so the handles can be flushed.
  ~State() {
    for (ESYS_TR handle : loaded) Esys_FlushContext(session.esys(), handle);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Must stay ahead of `session`, because members are initialised in this order and the session
  // opens with `options.tcti`.
  TpmPcpOptions options;
  std::mutex lock;  // guards everything below
  TpmSession session;
  // Negative when no folder was configured; then no key can be opened or created.
  Fd folder;
  std::uint64_t context = next_context.fetch_add(1);
  std::vector<std::filesystem::path> stores;  // handle i is stores[i - 1]
  std::vector<ESYS_TR> loaded;
};

bool is_attestation_name(std::string_view name) {
  return name.size() > kAttestationSuffix.size() && name.ends_with(kAttestationSuffix);
}

// Without a blob the key is still being created and takes creation properties; with one it can be
// used or deleted. The private methods expect the caller to hold the state's lock.
class Key final : public PcpKey {
 public:
  // An existing key (`blob` set) or one being created (`blob` empty).
  Key(std::shared_ptr<State> state, std::string name, std::optional<TpmKeyBlob> blob, Bytes binding)
      : state_(std::move(state)), name_(std::move(name)), blob_(std::move(blob)), binding_(std::move(binding)) {}

  Checked<Bytes, NcryptStatus> get_property(std::string_view name, std::size_t, std::uint32_t) const override {
    const std::lock_guard guard(state_->lock);
    if (name == "PCP_TPM12_IDBINDING") {
      if (!is_attestation_name(name_)) return kNteNotSupported;
      if (!blob_) return kNteInvalidParameter;
      return binding_;
    }
    // The secret is there once a credential has been set under this same name and activated.
    if (name == "PCP_TPM12_IDACTIVATION") {
      if (!secret_) return kNteInvalidParameter;
      return *secret_;
    }
    if (name == "PCP_PLATFORMHANDLE") return platform_handle();
    return kNteNotSupported;
  }

  Checked<void, NcryptStatus> set_property(std::string_view name, ByteView value, std::uint32_t) override {
    const std::lock_guard guard(state_->lock);
    if (!blob_) {
      // The value is a little-endian 32-bit number: 00 08 00 00 is 0x0800, or 2048, the size fixed
      // in the template.
      if (name == "Length") return value.size() == 4 && value[0] == 0x00 && value[1] == 0x08 && value[2] == 0 &&
                                           value[3] == 0
                                       ? Checked<void, NcryptStatus>{}
                                       : Checked<void, NcryptStatus>{kNteInvalidParameter};
      if (name == "PCP_KEY_USAGE_POLICY") return {};
      return kNteNotSupported;
    }
    if (name == "PCP_TPM12_IDACTIVATION" && is_attestation_name(name_)) return activate(value);
    return kNteNotSupported;
  }

  Checked<void, NcryptStatus> set_machine_security() override {
    if (blob_) return kNteInvalidParameter;
    machine_security_ = true;
    return {};
  }

  Checked<void, NcryptStatus> finalize(std::uint32_t) override {
    const std::lock_guard guard(state_->lock);
    if (blob_) return kNteInvalidParameter;
    return create();
  }

  // Removes this one file and syncs the folder, so the removal lasts through a crash. A handle
  // loaded for the key stays in the TPM until the state goes.
  Checked<void, NcryptStatus> delete_key(std::uint32_t) override {
    const std::lock_guard guard(state_->lock);
    if (!blob_) return kNteInvalidParameter;
    const int dir = state_->folder.get();
    if (::unlinkat(dir, name_.c_str(), 0) != 0) return errno == ENOENT ? kNteBadKeyset : kNteFail;
    if (::fsync(dir) != 0) return kNteFail;
    return {};
  }

 private:
  Checked<Bytes, NcryptStatus> platform_handle() const {
    if (!blob_) return kNteInvalidParameter;
    TpmSession& session = state_->session;
    // Loaded on first use and kept, so later calls give the same handle. The state owns it and
    // flushes it, because the caller may still use the number after this key object is gone.
    if (loaded_ == ESYS_TR_NONE) {
      ESYS_TR handle = ESYS_TR_NONE;
      const NcryptStatus status = session.load(*blob_, handle);
      // The parent is not needed once the child is loaded, and the TPM has few slots for transient
      // objects. Flushing before the status check covers a failed load too.
      session.flush_srk();
      if (status != 0) return status;
      state_->loaded.push_back(handle);
      loaded_ = handle;
    }
    // ESAPI numbers its objects in its own way; raw commands need the handle the TPM itself uses.
    TPM2_HANDLE tpm_handle = 0;
    if (Esys_TR_GetTpmHandle(session.esys(), loaded_, &tpm_handle) != TSS2_RC_SUCCESS) return kNteFail;
    return ncrypt_dword(tpm_handle);
  }

  // Creates the attestation key, loads it, lets it certify its own creation and stores the proof
  // with the key. After the creation, `status` carries the first failure past the remaining steps
  // to the one place where the ESAPI buffers are freed.
  Checked<void, NcryptStatus> create() {
    TpmSession& session = state_->session;
    ESYS_CONTEXT* esys = session.esys();
    ESYS_TR parent = ESYS_TR_NONE;
    if (session.srk(parent) != TSS2_RC_SUCCESS) return kNteFail;
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC in_public = attestation_key_template();
    const TPM2B_DATA outside{};
    const TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* out_private = nullptr;
    TPM2B_PUBLIC* out_public = nullptr;
    TPM2B_CREATION_DATA* creation_data = nullptr;
    TPM2B_DIGEST* creation_hash = nullptr;
    TPMT_TK_CREATION* creation_ticket = nullptr;
    TSS2_RC rc = Esys_Create(esys, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &in_public,
                             &outside, &pcrs, &out_private, &out_public, &creation_data, &creation_hash,
                             &creation_ticket);
    if (rc != TSS2_RC_SUCCESS) {
      session.flush_srk();
      return kNteFail;
    }
    AttestationKeyFile key{.blob = TpmKeyBlob{.pub = *out_public, .priv = *out_private}, .binding = {}};
    ESYS_TR handle = ESYS_TR_NONE;
    NcryptStatus status = session.load(key.blob, handle);
    session.flush_srk();
    // Null from the start, so the frees below do nothing for results that a skipped step did not
    // produce.
    TPM2B_ATTEST* attest = nullptr;
    TPMT_SIGNATURE* signature = nullptr;
    if (status == 0) {
      const TPM2B_DATA qualifying{};
      TPMT_SIG_SCHEME scheme{};
      scheme.scheme = TPM2_ALG_RSASSA;
      scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
      // The same handle is the signer and the object certified. The hash and ticket come from
      // Esys_Create and are not kept, so this has to happen before create returns.
      rc = Esys_CertifyCreation(esys, handle, handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &qualifying,
                                creation_hash, &scheme, creation_ticket, &attest, &signature);
      Esys_FlushContext(esys, handle);
      if (rc != TSS2_RC_SUCCESS) status = kNteFail;
    }
    if (status == 0) {
      key.binding.resize(sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_CREATION_DATA) + sizeof(TPM2B_ATTEST) +
                         sizeof(TPMT_SIGNATURE));
      std::size_t offset = 0;
      Bytes& b = key.binding;
      if (Tss2_MU_TPM2B_PUBLIC_Marshal(out_public, b.data(), b.size(), &offset) != TSS2_RC_SUCCESS ||
          Tss2_MU_TPM2B_CREATION_DATA_Marshal(creation_data, b.data(), b.size(), &offset) != TSS2_RC_SUCCESS ||
          Tss2_MU_TPM2B_ATTEST_Marshal(attest, b.data(), b.size(), &offset) != TSS2_RC_SUCCESS ||
          Tss2_MU_TPMT_SIGNATURE_Marshal(signature, b.data(), b.size(), &offset) != TSS2_RC_SUCCESS) {
        status = kNteFail;
      }
      b.resize(offset);
    }
    Esys_Free(out_private);
    Esys_Free(out_public);
    Esys_Free(creation_data);
    Esys_Free(creation_hash);
    Esys_Free(creation_ticket);
    Esys_Free(attest);
    Esys_Free(signature);
    if (status != 0) return status;
    const std::optional<Bytes> content = encode_attestation_file(key);
    if (!content || !write_key_file(state_->folder.get(), name_, *content, machine_security_)) return kNteFail;
    // Set after the file is written, so a failed write leaves the key unfinished and finalize can
    // be called again.
    blob_ = key.blob;
    binding_ = std::move(key.binding);
    return {};
  }

  // Decrypts a credential made for this key and the EK. The input holds two structures and nothing
  // more, otherwise the result is kNteBadData. Each stage after the EK runs if the one before
  // succeeded, and the cleanup follows in either case.
  Checked<void, NcryptStatus> activate(ByteView blob) {
    TPM2B_ID_OBJECT credential{};
    TPM2B_ENCRYPTED_SECRET secret{};
    std::size_t offset = 0;
    if (Tss2_MU_TPM2B_ID_OBJECT_Unmarshal(blob.data(), blob.size(), &offset, &credential) != TSS2_RC_SUCCESS ||
        Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal(blob.data(), blob.size(), &offset, &secret) != TSS2_RC_SUCCESS ||
        offset != blob.size()) {
      return kNteBadData;
    }
    TpmSession& session = state_->session;
    ESYS_CONTEXT* esys = session.esys();
    ESYS_TR ak = ESYS_TR_NONE;
    if (const NcryptStatus status = session.load(*blob_, ak); status != 0) {
      session.flush_srk();
      return status;
    }
    // Makes room before the EK is created, as both keys must be loaded together for the
    // activation.
    session.flush_srk();
    ESYS_TR ek = ESYS_TR_NONE;
    ESYS_TR policy = ESYS_TR_NONE;
    TPM2B_DIGEST* recovered = nullptr;
    TSS2_RC rc = create_ek(esys, ek, nullptr);
    if (rc == TSS2_RC_SUCCESS) {
      const TPMT_SYM_DEF symmetric{.algorithm = TPM2_ALG_NULL, .keyBits = {}, .mode = {}};
      rc = Esys_StartAuthSession(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                 nullptr, TPM2_SE_POLICY, &symmetric, TPM2_ALG_SHA256, &policy);
    }
    if (rc == TSS2_RC_SUCCESS) {
      const TPM2B_NONCE nonce{};
      const TPM2B_DIGEST cp_hash{};
      const TPM2B_NONCE policy_ref{};
      // Meets the EK's policy: the endorsement hierarchy's authorisation is proved to the session,
      // which then authorises the EK.
      rc = Esys_PolicySecret(esys, ESYS_TR_RH_ENDORSEMENT, policy, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                             &nonce, &cp_hash, &policy_ref, 0, nullptr, nullptr);
    }
    if (rc == TSS2_RC_SUCCESS) {
      // The key itself is authorised by password and the EK by the policy session. The TPM
      // releases the secret if the credential names this very key.
      rc = Esys_ActivateCredential(esys, ak, ek, ESYS_TR_PASSWORD, policy, ESYS_TR_NONE, &credential, &secret,
                                   &recovered);
    }
    if (policy != ESYS_TR_NONE) Esys_FlushContext(esys, policy);
    if (ek != ESYS_TR_NONE) Esys_FlushContext(esys, ek);
    Esys_FlushContext(esys, ak);
    // The TPM's own response code, so that the failed stage can name it.
    if (rc != TSS2_RC_SUCCESS) return static_cast<NcryptStatus>(rc);
    secret_ = Bytes(recovered->buffer, recovered->buffer + recovered->size);
    Esys_Free(recovered);
    return {};
  }

  std::shared_ptr<State> state_;
  std::string name_;
  std::optional<TpmKeyBlob> blob_;
  Bytes binding_;
  bool machine_security_ = false;
  std::optional<Bytes> secret_;
  mutable ESYS_TR loaded_ = ESYS_TR_NONE;
};

class Provider final : public PcpProvider {
 public:
  explicit Provider(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Checked<Bytes, NcryptStatus> get_property(std::string_view name, std::size_t capacity) const override {
    // Handled before the guard, because store_property takes the same lock and std::mutex cannot
    // be locked twice by one thread.
    if (name == "PCP_EKCERT" || name == "PCP_INTERMEDIATE_CA_EKCERT") return store_property(name, capacity);
    const std::lock_guard guard(state_->lock);
    ESYS_CONTEXT* esys = state_->session.esys();
    if (name == "PCP_TPM_MANUFACTURER_ID") {
      const std::optional<std::uint32_t> id = tpm_property(esys, TPM2_PT_MANUFACTURER);
      if (!id) return kNteFail;
      return ncrypt_dword(*id);
    }
    if (name == "PCP_PLATFORMHANDLE") {
      Bytes context(8);
      for (int i = 0; i < 8; ++i) context[i] = static_cast<std::uint8_t>(state_->context >> (8 * i));
      return context;
    }
    if (capacity != 0) return kNteNotSupported;
    if (name == "PCP_EKPUB") return read_ek_public(esys);
    if (name == "PCP_RSA_EKNVCERT") return read_nv(esys, 0x01C00002);
    if (name == "PCP_EKNVCERT") return read_nv(esys, 0x01C0000A);
    return kNteNotSupported;
  }

  Checked<std::unique_ptr<PcpKey>, NcryptStatus> open_key(std::string_view name, std::uint32_t) override {
    if (state_->folder.get() < 0) return kNteNotFound;
    if (!SoftwareKeyStorage::key_name_valid(name)) return kNteInvalidParameter;
    const std::string file_name(name);
    auto read = read_key_file(state_->folder.get(), file_name);
    if (!read.ok()) return read.failure();
    std::optional<TpmKeyBlob> blob;
    Bytes binding;
    // The suffix picks the decoder. An installation key has no binding, and its key object refuses
    // the binding property by name.
    if (is_attestation_name(name)) {
      std::optional<AttestationKeyFile> key = decode_attestation_file(read.value().content);
      if (key) {
        blob = key->blob;
        binding = std::move(key->binding);
      }
    } else {
      blob = decode_installation_key_file(read.value().content);
    }
    if (!blob) return kNteBadKeyset;
    {
      // The TPM must take the blob as its own: after a clear it no longer does.
      const std::lock_guard guard(state_->lock);
      ESYS_TR handle = ESYS_TR_NONE;
      const NcryptStatus status = state_->session.load(*blob, handle);
      state_->session.flush_srk();
      if (status != 0) return status;
      Esys_FlushContext(state_->session.esys(), handle);
    }
    return std::unique_ptr<PcpKey>(std::make_unique<Key>(state_, file_name, std::move(blob), std::move(binding)));
  }

  Checked<std::unique_ptr<PcpKey>, NcryptStatus> create_persisted_key(std::string_view algorithm,
                                                                      std::string_view name,
                                                                      std::uint32_t flags) override {
    if (algorithm != "RSA" || !is_attestation_name(name)) return kNteNotSupported;
    if (state_->folder.get() < 0) return kNteNotSupported;
    if (!SoftwareKeyStorage::key_name_valid(name)) return kNteInvalidParameter;
    const std::string file_name(name);
    // Without the overwrite flag a taken name is refused; a symbolic link counts as taken even
    // when its target is missing.
    if ((flags & kNcryptOverwriteKeyFlag) == 0 &&
        ::faccessat(state_->folder.get(), file_name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
      return kNteExists;
    }
    return std::unique_ptr<PcpKey>(std::make_unique<Key>(state_, file_name, std::nullopt, Bytes{}));
  }

  // The folder's path is copied under the lock and read after it is released, so slow file access
  // does not hold up TPM work. Handle 0 and numbers past the list give an empty result, and handle
  // 1 is stores[0].
  std::vector<Bytes> store_certificates(std::uint64_t store) const override {
    std::vector<Bytes> out;
    std::filesystem::path folder;
    {
      const std::lock_guard guard(state_->lock);
      if (store == 0 || store > state_->stores.size()) return out;
      folder = state_->stores[store - 1];
    }
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.is_regular_file(error) && !entry.is_symlink(error)) files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the certificates come out in the same order
    // each time.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (std::optional<Bytes> certificate = read_store_file(file)) out.push_back(std::move(*certificate));
    }
    return out;
  }

  // Sends the bytes over the same connection that ESAPI uses, so handles from PCP_PLATFORMHANDLE
  // can be named in them. The lock covers both the sending and the receiving, which keeps the
  // answer paired with its command.
  Checked<Bytes, NcryptStatus> submit_command(std::uint64_t tbs_context, ByteView command,
                                              std::size_t) const override {
    if (tbs_context != state_->context || command.empty()) return kNteInvalidParameter;
    const std::lock_guard guard(state_->lock);
    TSS2_TCTI_CONTEXT* tcti = state_->session.tcti();
    if (Tss2_Tcti_Transmit(tcti, command.size(), command.data()) != TSS2_RC_SUCCESS) return kTbsInternalError;
    Bytes response(kResponseRoom);
    std::size_t size = response.size();
    if (Tss2_Tcti_Receive(tcti, &size, response.data(), TSS2_TCTI_TIMEOUT_BLOCK) != TSS2_RC_SUCCESS) {
      return kTbsInternalError;
    }
    response.resize(size);
    return response;
  }

 private:
  Checked<Bytes, NcryptStatus> store_property(std::string_view name, std::size_t capacity) const {
    if (state_->options.store.empty()) return kNteNotFound;
    // Drops the "PCP_" prefix: "PCP_EKCERT" is looked up as "EKCERT" in the store.
    const std::filesystem::path path = std::filesystem::path(state_->options.store) / std::string(name.substr(4));
    std::error_code error;
    // Does not follow links, so a link is neither a folder nor a file below and gives
    // kNteNotSupported.
    const auto status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(status)) return kNteNotFound;
    if (std::filesystem::is_directory(status)) {
      const std::lock_guard guard(state_->lock);
      state_->stores.push_back(path);
      Bytes handle(8);
      // The size after the push is the handle, so the first store is 1 and 0 stays free to mean
      // none.
      const std::uint64_t id = state_->stores.size();
      for (int i = 0; i < 8; ++i) handle[i] = static_cast<std::uint8_t>(id >> (8 * i));
      return handle;
    }
    if (capacity != 0 || !std::filesystem::is_regular_file(status)) return kNteNotSupported;
    std::optional<Bytes> certificate = read_store_file(path);
    if (!certificate) return kNteFail;
    return std::move(*certificate);
  }

  std::shared_ptr<State> state_;
};

}  // namespace

Checked<std::unique_ptr<PcpProvider>, NcryptStatus> TpmPcp::open_provider() const {
  auto state = std::make_shared<State>(options_);
  if (state->session.esys() == nullptr) return kNteFail;
  // The folder is optional; without it the properties and raw commands still work.
  if (!options_.folder.empty()) {
    const int folder = open_private_folder(options_.folder);
    if (folder < 0) return kNteFail;
    state->folder.reset(folder);
  }
  return std::unique_ptr<PcpProvider>(std::make_unique<Provider>(std::move(state)));
}

}  // namespace mivo::windows
