/*
 * Keeps P-256 signing keys in a TPM behind the key storage interface, with each key's wrapped blob
 * in a file of its own. Opening the provider probes the TPM and opens the key folder; the provider
 * then opens keys from their files or hands out unfinished ones, which get their blob and file in
 * finalize. The provider and its keys share one lock, folder descriptor and set of options, and
 * each TPM operation takes the lock, opens a session, loads what it needs and closes again. A
 * second storage type tries a list of storages in turn by provider name.
 */
#include "mivo/windows/tpm_key_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "mivo/windows/software_key_storage.h"
#include "mivo/windows/tpm_session.h"
#include "mivo/windows/unique_fd.h"
#include "mivo/windows/user_protector.h"

namespace mivo::windows {
namespace {

// The installation key: an unrestricted P-256 ECDSA-SHA256 signing key with
// an empty auth value, used by password (userWithAuth, adminWithPolicy clear).
TPM2B_PUBLIC signing_key_template() {
  TPM2B_PUBLIC out{};
  TPMT_PUBLIC& p = out.publicArea;
  p.type = TPM2_ALG_ECC;
  p.nameAlg = TPM2_ALG_SHA256;
  // Without the restricted attribute the TPM signs a digest hashed outside it, which sign_hash
  // depends on; fixedTPM and fixedParent keep the key from being moved to another parent or TPM.
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                       TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT;
  p.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  p.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
  p.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  p.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  p.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  return out;
}

struct Shared {
  std::mutex lock;  // one connection at a time
  Fd folder;
  TpmKeyStorageOptions options;
};

// A key is unfinished while `blob_` is empty and `file_` is negative. finalize sets both, and
// open_key passes both in, so the methods tell the two states apart by either one.
class TpmKey final : public KspKey {
 public:
  TpmKey(std::shared_ptr<Shared> shared, std::string name, std::optional<TpmKeyBlob> blob, Fd file)
      : shared_(std::move(shared)), name_(std::move(name)), blob_(std::move(blob)), file_(std::move(file)) {}

  Checked<Bytes, NcryptStatus> get_property(std::string_view name) const override {
    if (name == kPropertyAlgorithmName) return ncrypt_text("ECDSA");
    if (name == kPropertyCurveName) return ncrypt_text("nistP256");
    if (name == kPropertyExportPolicy) return ncrypt_dword(0);
    if (name == kPropertyKeyUsage) return ncrypt_dword(kNcryptAllowSigningFlag);
    return kNteNotSupported;
  }

  Checked<SecurityModel, NcryptStatus> security_descriptor() const override {
    if (file_.get() < 0) return kNteInvalidParameter;
    int error = 0;
    // The facts come from the open descriptor and not from the name, so they describe the file
    // this handle opened even if another has taken its name.
    const std::optional<FolderFacts> facts = read_folder_facts(file_.get(), error);
    if (!facts) return kNteFail;
    return folder_security_model(*facts, shared_->options.principals);
  }

  Checked<void, NcryptStatus> set_property(std::string_view, ByteView) override { return kNteNotSupported; }

  // The choice takes effect when finalize writes the file, so it is refused once a file is open.
  Checked<void, NcryptStatus> set_machine_security() override {
    if (file_.get() >= 0) return kNteInvalidParameter;
    machine_security_ = true;
    return {};
  }

  // Creates the key under the storage root key, writes the blob to the key file and opens that
  // file again for later checks. `file_` and `blob_` are set last, so a failed step leaves the key
  // unfinished.
  Checked<void, NcryptStatus> finalize(std::uint32_t) override {
    if (file_.get() >= 0) return kNteInvalidParameter;
    TpmKeyBlob blob;
    {
      // The guard stands before the session, so the connection is closed before the lock is
      // released.
      const std::lock_guard guard(shared_->lock);
      TpmSession session(shared_->options.tcti);
      ESYS_TR parent = ESYS_TR_NONE;
      if (session.srk(parent) != TSS2_RC_SUCCESS) return kNteFail;
      const TPM2B_SENSITIVE_CREATE sensitive{};
      const TPM2B_PUBLIC in_public = signing_key_template();
      const TPM2B_DATA outside{};
      const TPML_PCR_SELECTION pcrs{};
      TPM2B_PRIVATE* out_private = nullptr;
      TPM2B_PUBLIC* out_public = nullptr;
      const TSS2_RC rc =
          Esys_Create(session.esys(), parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &in_public,
                      &outside, &pcrs, &out_private, &out_public, nullptr, nullptr, nullptr);
      if (rc != TSS2_RC_SUCCESS) return kNteFail;
      blob.priv = *out_private;
      blob.pub = *out_public;
      Esys_Free(out_private);
      Esys_Free(out_public);
    }
    std::optional<Bytes> content = encode_installation_key_file(blob);
    if (!content) return kNteFail;
    const int dir = shared_->folder.get();
    if (!write_key_file(dir, name_, *content, machine_security_)) return kNteFail;
    // O_NOFOLLOW refuses a symbolic link under the name, and O_NONBLOCK keeps the open from
    // hanging on a FIFO.
    const int file = ::openat(dir, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) return kNteFail;
    file_.reset(file);
    blob_ = blob;
    return {};
  }

  Checked<std::size_t, NcryptStatus> public_blob_size() const override {
    if (!blob_) return kNteInvalidParameter;
    return kEccPublicBlobSize;
  }

  Checked<Bytes, NcryptStatus> export_public_blob() const override {
    if (!blob_) return kNteInvalidParameter;
    const TPMS_ECC_POINT& point = blob_->pub.publicArea.unique.ecc;
    Bytes blob = ncrypt_dword(kEcdsaGenericPublicMagic);
    const Bytes length = ncrypt_dword(32);
    blob.insert(blob.end(), length.begin(), length.end());
    // The blob is magic, length, X at byte 8 and Y at byte 40. The resize fills with zeros, which
    // become the left padding: an X of 31 bytes starts at byte 9 and byte 8 stays zero.
    blob.resize(kEccPublicBlobSize);
    std::memcpy(blob.data() + 8 + (32 - point.x.size), point.x.buffer, point.x.size);
    std::memcpy(blob.data() + 40 + (32 - point.y.size), point.y.buffer, point.y.size);
    return blob;
  }

  Checked<Bytes, NcryptStatus> sign_hash(ByteView digest, std::uint32_t) const override {
    // A deleted or replaced key file stops the signing, although the blob is still in memory.
    if (!blob_ || !still_in_place()) return kNteBadKeyset;
    TPM2B_DIGEST in{};
    if (digest.empty() || digest.size() > sizeof in.buffer) return kNteInvalidParameter;
    in.size = static_cast<std::uint16_t>(digest.size());
    std::memcpy(in.buffer, digest.data(), digest.size());
    const std::lock_guard guard(shared_->lock);
    TpmSession session(shared_->options.tcti);
    ESYS_TR handle = ESYS_TR_NONE;
    if (const NcryptStatus status = session.load(*blob_, handle); status != 0) return status;
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    // An empty ticket of the null hierarchy states that the digest was not hashed by the TPM,
    // which an unrestricted key accepts.
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* signature = nullptr;
    const TSS2_RC rc = Esys_Sign(session.esys(), handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &in,
                                 &scheme, &validation, &signature);
    Esys_FlushContext(session.esys(), handle);
    if (rc != TSS2_RC_SUCCESS) return kNteFail;
    Checked<Bytes, NcryptStatus> out = kNteFail;
    if (signature->sigAlg == TPM2_ALG_ECDSA) {
      const TPM2B_ECC_PARAMETER& r = signature->signature.ecdsa.signatureR;
      const TPM2B_ECC_PARAMETER& s = signature->signature.ecdsa.signatureS;
      // r and s left-padded to 32 bytes each; anything longer is refused.
      if (r.size <= 32 && s.size <= 32) {
        Bytes rs(64);
        // An r of 31 bytes starts at offset 1 and an s of 30 bytes at 34; the bytes before them
        // stay zero.
        std::memcpy(rs.data() + (32 - r.size), r.buffer, r.size);
        std::memcpy(rs.data() + 32 + (32 - s.size), s.buffer, s.size);
        out = std::move(rs);
      }
    }
    Esys_Free(signature);
    return out;
  }

  // A missing key file is an error, a missing attestation file is not. The folder is synced once
  // after both removals, so that they last through a crash.
  Checked<void, NcryptStatus> delete_key(std::uint32_t) override {
    if (!still_in_place()) return kNteBadKeyset;
    const int dir = shared_->folder.get();
    if (::unlinkat(dir, name_.c_str(), 0) != 0) return errno == ENOENT ? kNteBadKeyset : kNteFail;
    const std::string attestation = name_ + ".attestation";
    if (::unlinkat(dir, attestation.c_str(), 0) != 0 && errno != ENOENT) return kNteFail;
    if (::fsync(dir) != 0) return kNteFail;
    return {};
  }

 private:
  // The key's file is still the one this handle opened.
  bool still_in_place() const { return key_file_in_place(shared_->folder.get(), name_, file_); }

  std::shared_ptr<Shared> shared_;
  std::string name_;
  std::optional<TpmKeyBlob> blob_;
  Fd file_;
  bool machine_security_ = false;
};

class TpmProvider final : public KspProvider {
 public:
  explicit TpmProvider(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The name is checked before it is used as a file name. The trial load's handle is flushed
  // again, as the key loads its blob anew for each signature.
  Checked<std::unique_ptr<KspKey>, NcryptStatus> open_key(std::string_view name, std::uint32_t) override {
    if (!SoftwareKeyStorage::key_name_valid(name)) return kNteInvalidParameter;
    const std::string file_name(name);
    auto read = read_key_file(shared_->folder.get(), file_name);
    if (!read.ok()) return read.failure();
    Fd file = std::move(read.value().file);
    const Bytes content = std::move(read.value().content);
    std::optional<TpmKeyBlob> blob = decode_installation_key_file(content);
    if (!blob) return kNteBadKeyset;
    {
      // The TPM must take the blob as its own: after a clear it no longer does.
      const std::lock_guard guard(shared_->lock);
      TpmSession session(shared_->options.tcti);
      ESYS_TR handle = ESYS_TR_NONE;
      if (const NcryptStatus status = session.load(*blob, handle); status != 0) return status;
      Esys_FlushContext(session.esys(), handle);
    }
    return std::unique_ptr<KspKey>(std::make_unique<TpmKey>(shared_, file_name, std::move(blob), std::move(file)));
  }

  Checked<std::unique_ptr<KspKey>, NcryptStatus> create_persisted_key(std::string_view algorithm,
                                                                      std::string_view name, std::uint32_t) override {
    if (algorithm != "ECDSA_P256") return kNteNotSupported;
    if (!SoftwareKeyStorage::key_name_valid(name)) return kNteInvalidParameter;
    return std::unique_ptr<KspKey>(std::make_unique<TpmKey>(shared_, std::string(name), std::nullopt, Fd()));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// An unknown name gives kNteNotFound, which lets a combined storage go on to the next one; a
// missing TPM gives kNteFail, which ends its search.
Checked<std::unique_ptr<KspProvider>, NcryptStatus> TpmKeyStorage::open_provider(std::string_view name) const {
  if (name != kPlatformProviderName) return kNteNotFound;
  {
    // The provider opens only where a TPM answers.
    TpmSession probe(options_.tcti);
    if (probe.esys() == nullptr) return kNteFail;
  }
  const int folder = open_private_folder(options_.folder);
  if (folder < 0) return kNteFail;
  auto shared = std::make_shared<Shared>();
  shared->folder.reset(folder);
  shared->options = options_;
  return std::unique_ptr<KspProvider>(std::make_unique<TpmProvider>(std::move(shared)));
}

// With a TPM storage before a software one, the software provider's name gets kNteNotFound from
// the first and its answer from the second. An empty list also gives kNteNotFound.
Checked<std::unique_ptr<KspProvider>, NcryptStatus> CombinedKeyStorage::open_provider(std::string_view name) const {
  for (const std::shared_ptr<const KeyStorage>& storage : storages_) {
    Checked<std::unique_ptr<KspProvider>, NcryptStatus> provider = storage->open_provider(name);
    if (provider.ok() || provider.failure() != kNteNotFound) return provider;
  }
  return kNteNotFound;
}

}  // namespace mivo::windows
